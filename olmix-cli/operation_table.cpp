// SPDX-License-Identifier: MIT
#include "olmix-cli/operation_table.h"

#include <array>
#include <cctype>

namespace olmix::tool {
namespace {

// `bits` is the width of the argument, which the operation help also prints, as in "16-bit
// number".
constexpr Param number(const char* name, uint8_t bits, const char* help) {
    return {ParamKind::Number, name, bits, help};
}
constexpr Param index_param() { return number("index", 16, "which instance of the object"); }
// The user does not type this one: it holds the place of the mode in the prototype, and its
// presence is what makes has_mode true.
constexpr Param mode_param() { return {ParamKind::Mode, "mode", 16, "from --mode"}; }
// Also not typed. It goes with list_param, and well_formed refuses a row that has one without the
// other.
constexpr Param list_count_param() { return {ParamKind::ListCount, "count", 16, "the number of entries given"}; }
constexpr Param list_param() {
    return {ParamKind::List, "REF1,REF2,ITEMCOUNT...", 16, "list entries, three 16-bit numbers each"};
}
constexpr Param text_param() { return {ParamKind::Text, "text", 0, "passed as given"}; }
// Marks where the output pointer stands in the prototype. It has no name or help, so code that
// reads parameter names has to expect null.
constexpr Param output_param() { return {ParamKind::Output, nullptr, 0, nullptr}; }

// For Count::One the size is a number of bytes. Only the plain byte areas pass it; the other kinds
// leave it 0 because the kind itself settles the layout.
constexpr OutputSpec one(const char* name, RecordKind kind, uint8_t bytes = 0) {
    return {name, kind, Count::One, bytes, nullptr};
}
// Here the same size field is a number of records, not bytes, so it can be read only together with
// `count`.
constexpr OutputSpec fixed(const char* name, RecordKind kind, uint8_t records) {
    return {name, kind, Count::Fixed, records, nullptr};
}
// The last field names the parameter that carries the number of entries asked for. well_formed
// looks it up by name, so it has to stay equal to the name in kEntryCount.
constexpr OutputSpec entries(RecordKind kind) { return {"entries", kind, Count::Entries, 0, "entryCount"}; }
constexpr OutputSpec values_asked() { return {"values", RecordKind::Value32, Count::ValuesAsked, 0, nullptr}; }

// What a row says about its reply and its argument limit, grouped so that rows of the same sort
// share one constant. op() copies the four fields into the OperationSpec.
struct Traits {
    Form form;
    uint8_t expectedReplyCode;
    Limit limit = Limit::None;
    // Meaningful only with Limit::Text; the operation help prints it as the longest text.
    uint8_t textLimit = 0;
};
// The reads in this table expect reply code 0x68, the writes and text commands 0x69. The form says
// whether the controller's status is one byte or a pair of them.
constexpr Traits kReadByte{Form::ByteStatus, 0x68};
constexpr Traits kReadPair{Form::PairStatus, 0x68};
constexpr Traits kListRead{Form::PairStatus, 0x68, Limit::List};
constexpr Traits kWritePair{Form::PairStatus, 0x69};
// The limit differs by command, so this is a function: 126 for the dial and ISO rename texts,
// OLMIX_MAX_NAME_TEXT for the controller's name.
constexpr Traits textCommand(uint8_t longest) { return {Form::PairStatus, 0x69, Limit::Text, longest}; }

// Builds one row from a session function given as a template argument. That gives each row its own
// invoke<F>, callable through one common pointer type, and lets signature_of read the parameter
// types from the real prototype, against which well_formed later compares the handwritten list.
template <auto F>
constexpr OperationSpec op(const char* name, const char* summary, Traits traits, std::initializer_list<Param> params,
                           OutputSpec output = {}) {
    OperationSpec s{name,
                    summary,
                    &invoke<F>,
                    signature_of(F),
                    {},
                    0,
                    output,
                    traits.form,
                    traits.expectedReplyCode,
                    traits.limit,
                    traits.textLimit};
    // paramCount starts at 0 and ends as the length of the list. The rows are constant
    // expressions, so a list longer than the array stops the build instead of writing past its
    // end.
    for (const Param& p : params) s.params[s.paramCount++] = p;
    return s;
}

// Shared by the rows whose output is built with entries(), which refers to this parameter by its
// name.
constexpr Param kEntryCount = number("entryCount", 16, "entries asked for; at most 8 are copied and printed");

// The table behind lookup, help and calls. Rows stand in the order of the export definition,
// because def_entry uses a row's position as its index there. Parameters stand in the order of the
// C prototype, which is why OLMIX_Position_OPOM has its object code after the mode. A new row
// needs a place that keeps the order and a parameter list that matches its function, or the
// assertions below stop the build.
constexpr std::array kOperations{
    op<&OLMIX_Session_ReadOjectList>("ReadOjectList", "values of a list of entries of any object", kListRead,
                                     {number("objectCode", 16, "the controller object"), index_param(),
                                      list_count_param(), list_param(), output_param(), mode_param()},
                                     values_asked()),
    op<&OLMIX_Session_ReadExxxxx>("OLMIX_ReadExxxxx", "values of a list of E parameters (object 15)", kListRead,
                                  {index_param(), list_count_param(), list_param(), output_param(), mode_param()},
                                  values_asked()),
    op<&OLMIX_Session_ReadLxxx>("OLMIX_ReadLxxx", "values of a list of L variables (object 2)", kListRead,
                                {index_param(), list_count_param(), list_param(), output_param(), mode_param()},
                                values_asked()),
    op<&OLMIX_Session_DialWithModes>("OLMIX_DialWithModes", "sends a text command (object 20)", textCommand(126),
                                     {text_param(), mode_param()}),
    op<&OLMIX_Session_DialWithModes_2>("OLMIX_DialWithModes_2", "sends a text command (object 29)", textCommand(126),
                                       {text_param(), mode_param()}),
    op<&OLMIX_Session_Equiv_Address>("OLMIX_Equiv_Address", "26 bytes of equivalent address", kReadByte,
                                     {index_param(), output_param(), mode_param()},
                                     one("address", RecordKind::Bytes, OLMIX_EQUIV_ADDRESS_BYTES)),
    op<&OLMIX_Session_Program_Loop>("OLMIX_Program_Loop", "program loop entries", kReadByte,
                                    {index_param(), kEntryCount, output_param(), mode_param()},
                                    entries(RecordKind::ProgramLoop)),
    op<&OLMIX_Session_Program_Tree>("OLMIX_Program_Tree", "program tree entries", kReadByte,
                                    {index_param(), kEntryCount, output_param(), mode_param()},
                                    entries(RecordKind::ProgramTree)),
    op<&OLMIX_Session_Function_G>("OLMIX_Function_G", "active G functions", kReadByte,
                                  {index_param(), kEntryCount, output_param(), mode_param()},
                                  entries(RecordKind::FunctionG)),
    op<&OLMIX_Session_Function_M>("OLMIX_Function_M", "active M functions", kReadByte,
                                  {index_param(), kEntryCount, output_param(), mode_param()},
                                  entries(RecordKind::FunctionM)),
    op<&OLMIX_Session_Position_OPOM>(
        "OLMIX_Position_OPOM", "9 position triples of the given object", kReadByte,
        {index_param(), output_param(), mode_param(), number("objectCode", 16, "the position object (17 OP, 18 OM)")},
        fixed("records", RecordKind::TaggedTriple, 9)),
    op<&OLMIX_Session_Position_OP>("OLMIX_Position_OP", "9 OP position triples (object 17)", kReadByte,
                                   {index_param(), output_param(), mode_param()},
                                   fixed("records", RecordKind::TaggedTriple, 9)),
    op<&OLMIX_Session_Position_OM>("OLMIX_Position_OM", "9 OM position triples (object 18)", kReadByte,
                                   {index_param(), output_param(), mode_param()},
                                   fixed("records", RecordKind::TaggedTriple, 9)),
    op<&OLMIX_Session_End_Block>("OLMIX_End_Block", "9 end-of-block tagged values", kReadByte,
                                 {index_param(), output_param(), mode_param()},
                                 fixed("records", RecordKind::TaggedValue, 9)),
    op<&OLMIX_Session_Circle>("OLMIX_Circle", "4 circle tagged values", kReadByte,
                              {index_param(), output_param(), mode_param()},
                              fixed("records", RecordKind::TaggedValue, 4)),
    op<&OLMIX_Session_Tool_Direction>("OLMIX_Tool_Direction", "3 tool direction tagged values", kReadByte,
                                      {index_param(), output_param(), mode_param()},
                                      fixed("records", RecordKind::TaggedValue, 3)),
    op<&OLMIX_Session_Spindle>("OLMIX_Spindle", "4 spindle tagged values", kReadByte,
                               {index_param(), output_param(), mode_param()},
                               fixed("records", RecordKind::TaggedValue, 4)),
    op<&OLMIX_Session_Acc_Modulation>("OLMIX_Acc_Modulation", "the acceleration modulation byte", kReadByte,
                                      {index_param(), output_param(), mode_param()},
                                      one("modulation", RecordKind::Byte)),
    op<&OLMIX_Session_Angular_Shift>("OLMIX_Angular_Shift", "the angular shift (tag and value)", kReadByte,
                                     {index_param(), output_param(), mode_param()},
                                     one("shift", RecordKind::TaggedValue)),
    op<&OLMIX_Session_Mark>("OLMIX_Mark", "nine mark words", kReadByte, {index_param(), output_param(), mode_param()},
                            fixed("marks", RecordKind::Word, OLMIX_MARK_WORDS)),
    op<&OLMIX_Session_Mirror>("OLMIX_Mirror", "the mirror byte", kReadByte,
                              {index_param(), output_param(), mode_param()}, one("mirror", RecordKind::Byte)),
    op<&OLMIX_Session_Current_Block>(
        "OLMIX_Current_Block", "the current block: two fields and its text", kReadByte,
        {index_param(), number("count", 16, "passed to the controller"), output_param(), mode_param()},
        one("block", RecordKind::CurrentBlock)),
    op<&OLMIX_Session_Physical_Axes>("OLMIX_Physical_Axes", "9 bytes of physical axes", kReadByte,
                                     {index_param(), output_param(), mode_param()},
                                     one("axes", RecordKind::Bytes, OLMIX_PHYSICAL_AXES_BYTES)),
    op<&OLMIX_Session_CN_Name>("OLMIX_CN_Name", "the controller's nine name bytes", kReadByte,
                               {output_param(), mode_param()}, one("name", RecordKind::ControllerName)),
    op<&OLMIX_Session_Comment>("OLMIX_Comment", "a comment text", kReadByte,
                               {number("selector", 32, "which comment"), output_param(), mode_param()},
                               one("comment", RecordKind::Comment)),
    op<&OLMIX_Session_ISO_Rename>(
        "OLMIX_ISO_Rename", "sends a rename text with three values (object 27)", textCommand(126),
        {number("countValue", 16, "passed to the controller"), number("firstValue", 32, "passed to the controller"),
         number("secondValue", 32, "passed to the controller"), text_param(), mode_param()}),
    op<&OLMIX_Session_CNC_Rename>("OLMIX_CNC_Rename", "renames the controller", textCommand(OLMIX_MAX_NAME_TEXT),
                                  {text_param(), mode_param()}),
    op<&OLMIX_Session_Dupl_Axes>("OLMIX_Dupl_Axes", "8 duplicated-axes records for a list of entries",
                                 {Form::ByteStatus, 0x68, Limit::List},
                                 {index_param(), list_count_param(), list_param(), output_param(), mode_param()},
                                 fixed("records", RecordKind::DuplAxes, OLMIX_DUPL_AXES_RECORDS)),
    op<&OLMIX_Session_CNC_System>("OLMIX_CNC_System", "the controller's system words", kReadByte,
                                  {output_param(), mode_param()}, one("system", RecordKind::SystemWords)),
    op<&OLMIX_Session_WriteE5E6>("OLMIX_WriteE5E6", "writes one E parameter", kWritePair,
                                 {index_param(), number("ref1", 16, "first word of the reference"),
                                  number("ref2", 16, "second word of the reference"),
                                  number("newValue", 32, "the value to write"), mode_param()}),
    op<&OLMIX_Session_AxesData3>("OLMIX_AxesData3", "the axes data word", kReadPair,
                                 {index_param(), output_param(), mode_param()}, one("axesData", RecordKind::Word)),
    op<&OLMIX_Session_Current_Line>(
        "OLMIX_Current_Line", "the current line record", kReadByte,
        {index_param(), number("count", 16, "passed to the controller"), output_param(), mode_param()},
        one("line", RecordKind::CurrentLine)),
    op<&OLMIX_Session_WriteBloc2>(
        "OLMIX_WriteBloc2", "writes a program block (no mode: always sends, then waits)",
        {Form::ByteStatus, 0x69, Limit::Text, OLMIX_MAX_BLOCK_TEXT},
        {number("longValue", 32, "passed to the controller"), number("firstWord", 16, "passed to the controller"),
         number("secondWord", 16, "passed to the controller"), text_param()}),
    op<&OLMIX_Session_Mirror2>("OLMIX_Mirror2", "the mirror word (exported as _OLMIX_Mirror2@16 on Windows)", kReadByte,
                               {index_param(), output_param(), mode_param()}, one("mirror", RecordKind::Word)),
};

// ---- the table checked against the prototypes, at compile time ----------

constexpr CType element_type(RecordKind kind) {
    // Gives the C type that the output pointer must have for a record kind. Several kinds share
    // one: a single byte, a byte area and the controller's name are all U8, and differ only in how
    // they are decoded. There is no default case, so a compiler that warns about unhandled
    // enumerators can point at a kind added without a type.
    switch (kind) {
    case RecordKind::Byte:
    case RecordKind::Bytes:
    case RecordKind::ControllerName: return CType::U8;
    case RecordKind::Word:
    case RecordKind::SystemWords: return CType::U16;
    case RecordKind::Value32: return CType::U32;
    case RecordKind::TaggedValue: return CType::TaggedValue;
    case RecordKind::TaggedTriple: return CType::TaggedTriple;
    case RecordKind::CurrentLine: return CType::CurrentLine;
    case RecordKind::ProgramLoop: return CType::ProgramLoop;
    case RecordKind::ProgramTree: return CType::ProgramTree;
    case RecordKind::FunctionG: return CType::FunctionG;
    case RecordKind::FunctionM: return CType::FunctionM;
    case RecordKind::CurrentBlock: return CType::CurrentBlock;
    case RecordKind::Comment: return CType::Comment;
    case RecordKind::DuplAxes: return CType::DuplAxes;
    }
    return CType::Unknown;
}

// Compares the characters; == on two char pointers would compare addresses. Neither argument may
// be null.
constexpr bool same(const char* a, const char* b) { return std::string_view(a) == std::string_view(b); }

// Whether one parameter can stand for one prototype type. Numbers, modes and list counts all need
// a Number; their width in bits is not compared, so it has to be kept right by hand. An output
// needs both a named OutputSpec and the matching element type.
constexpr bool fits(const Param& p, CType type, const OutputSpec& out) {
    switch (p.kind) {
    case ParamKind::Number:
    case ParamKind::Mode:
    case ParamKind::ListCount: return type == CType::Number;
    case ParamKind::List: return type == CType::List;
    case ParamKind::Text: return type == CType::Text;
    case ParamKind::Output: return out.name != nullptr && type == element_type(out.kind);
    }
    return false;
}

constexpr bool well_formed(const OperationSpec& s) {
    // Comes first because the loop below indexes the signature's types by parameter number.
    if (s.signature.arity != s.paramCount) return false;
    int outputs = 0, lists = 0, counts = 0, modes = 0;
    bool afterList = false;
    for (size_t i = 0; i < s.paramCount; ++i) {
        const Param& p = s.params[i];
        if (!fits(p, s.signature.types[i], s.output)) return false;
        // Each comparison adds 0 or 1, so these are counts of the parameters of a kind.
        outputs += p.kind == ParamKind::Output;
        lists += p.kind == ParamKind::List;
        counts += p.kind == ParamKind::ListCount;
        modes += p.kind == ParamKind::Mode;
        // The entries take every remaining argument, so nothing typed may follow.
        if (afterList && (p.kind == ParamKind::Number || p.kind == ParamKind::Text)) return false;
        // Set after the test, so it concerns later parameters only. Output and mode may follow a
        // list, since they are not taken from the typed arguments; the list rows rely on that.
        afterList = afterList || p.kind == ParamKind::List;
    }
    // An output parameter and an output description have to come together, exactly one or none. A
    // list needs its count beside it, and there is room for one list and one mode at most.
    if (outputs != (s.output.name ? 1 : 0) || lists > 1 || counts != lists || modes > 1) return false;
    // Holds in both directions: a row with a list must declare the list limit, and a row without
    // one must not. OLMIX_Dupl_Axes reads with a byte status, so it spells out its traits instead
    // of using kListRead.
    if ((s.limit == Limit::List) != (lists == 1)) return false;
    // A size of 0 would mean a fixed output of no records, as from a row that forgot its number.
    if (s.output.count == Count::Fixed && s.output.size == 0) return false;
    if (s.output.count == Count::Entries) {
        bool found = false;
        for (size_t i = 0; i < s.paramCount; ++i) {
            // Output parameters have a null name, so the name is tested before same() reads it.
            // The parameter must also be a Number, as it carries the count that the user asks for.
            found = found || (s.params[i].name && s.params[i].kind == ParamKind::Number &&
                              same(s.params[i].name, s.output.countParam));
        }
        if (!found) return false;
    }
    // Output is decoded from areas of kAreaBytes, such as the zeroed one in the operation help, so
    // a larger record layout has to raise that constant first.
    return area_bytes(s.output) <= kAreaBytes;
}

// Runs well_formed over the rows inside the assertion below. One bad row fails the whole table
// without saying which, so look first at the row changed last.
constexpr bool table_is_sound() {
    for (const OperationSpec& s : kOperations) {
        if (!well_formed(s)) return false;
    }
    return true;
}
static_assert(table_is_sound(), "the operation table disagrees with the prototypes");

// Compares names and order with the export definition. def_entry depends on this: two rows swapped
// here would otherwise give each other's ordinals in the help.
static_assert(olmix_def::follows_the_operations(kOperations, &OperationSpec::name),
              "the operation table is not the operations of libolmix/exports/olmix.def, in its order");

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Equal sizes are settled first, which makes b[i] valid for every index of a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative char values, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Derived from the parameters rather than stored, so it cannot disagree with the row. plan_command
// uses it to refuse --mode; in this table only OLMIX_WriteBloc2 has none.
bool OperationSpec::has_mode() const {
    for (const Param& p : parameters()) {
        if (p.kind == ParamKind::Mode) return true;
    }
    return false;
}

// The span covers a constant table of static storage, so pointers and references to its rows stay
// valid for the whole run.
std::span<const OperationSpec> operations() { return kOperations; }

const olmix_def::Operation& def_entry(const OperationSpec& op) {
    // The distance from the first row is the index, so `op` must refer into kOperations, as the
    // results of operations() and find_operation do. For a copy the subtraction would be
    // undefined.
    return olmix_def::kOperations[&op - kOperations.data()];
}

// Returns the table's own row, or null for an unknown name, which plan_command turns into a usage
// error. Example: _OLMIX_Mirror2@16 loses @16, then its underscore, and equals the full name;
// mirror2 equals the bare one. What follows the @ is not compared with anything.
const OperationSpec* find_operation(std::string_view name) {
    // The decorated Windows form: a leading underscore and @ with the size
    // of the arguments.
    if (const size_t at = name.rfind('@'); at != std::string_view::npos && at > 0) name = name.substr(0, at);
    // Exactly one underscore goes, with or without an @ part, so __Mirror2 is not found.
    if (name.starts_with('_')) name.remove_prefix(1);
    constexpr std::string_view kPrefix = "OLMIX_";
    for (const OperationSpec& s : kOperations) {
        std::string_view full = s.name;
        // The prefix comes off the table's name, not the typed one, so olmix_mirror2 is matched in
        // any case by the full form. ReadOjectList has no prefix in the table, and its two forms
        // are the same.
        std::string_view bare = full.starts_with(kPrefix) ? full.substr(kPrefix.size()) : full;
        if (equal_ignoring_case(name, full) || equal_ignoring_case(name, bare)) return &s;
    }
    return nullptr;
}

}  // namespace olmix::tool
