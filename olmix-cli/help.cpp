// SPDX-License-Identifier: MIT
#include "olmix-cli/help.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "olmix-cli/records.h"
#include "olmix-cli/runner.h"

namespace olmix::tool {
namespace {

// print_help prints this text as it stands. Its limits and defaults are plain words, not taken
// from the option parser, so a change there has to be repeated here by hand.
constexpr const char* kOptions = R"(Options (anywhere on the line, as --name value or --name=value):
  --link ADDRESS  sim: the simulated controller inside the link library (default);
                  sim:N: its controller number N, 0 to 999; tcp:HOST:PORT: a
                  controller or olmix-sim over TCP; tls:HOST:PORT: the same
                  inside TLS, the server checked against the system's trust
                  store and HOST
  --tls-ca FILE   a tls: link trusts the CAs of this PEM file instead
  --tls-pin HEX   a tls: link takes the one server certificate of this SHA-256
                  fingerprint (openssl x509 -fingerprint -sha256), no CA
  --tls-cert FILE a client certificate (PEM) for a server that asks for one
  --tls-key FILE  its PEM key (default: in --tls-cert)
  --format F      text (default), json, ndjson (one object a line) or csv
                  (a header row, then one row a sample)
  --json          the same as --format json
  --interval MS   repeat every MS milliseconds, decimal from 1 to 86400000
                  (see `olmix watch --help`)
  --count N       repeat N times, decimal from 0 to 4294967295; 0 until Ctrl-C
  --trace         print every frame in hex on stderr
  --timeout MS    how long the link library waits for the controller, in
                  decimal ms from 1 to 3600000 (default 3000, or
                  OLMIX_LINK_TIMEOUT_MS)
  --mode N        the operation's mode argument: 1 sends only, 2 receives only,
                  anything else sends and then receives (default 0)
  -h, --help      this text; after an operation, `status` or `collect`, its
                  own help
  --version       the library's version
`collect` takes --link, --interval and --help, and --config and --mqtt of its
own (olmix collect --help).
)";

// The limits named here (8 entries, 28 values, 126 list entries) are literal text as well;
// how_many repeats the first two for a single operation, so both places have to change together.
constexpr const char* kConventions = R"(Arguments: numbers in decimal, 0x hex or negative decimal (stored as two's
complement) and no wider than the argument; list entries as REF1,REF2,ITEMCOUNT;
texts as given, passed unchanged (quote them for the shell). Operation names
as exported, also without the OLMIX_ prefix and in any case: OLMIX_Mirror2,
_OLMIX_Mirror2@16, Mirror2 and mirror2 name the same operation.

Output: one field a line, `name: value` (numbers in decimal, texts quoted,
byte areas in hex), then `status: WORD (HEX) MEANING`. With --format json or
ndjson one object, with csv one row, of the same fields, `status` and
`statusText`; when the link cannot be opened, of `error`, `link`, `status`
and `statusText`.
  - List reads print as many values as the item counts of the entries add up
    to, at most 28: how many values the reply carried is not visible to a
    caller, so values that it did not carry print as 0.
  - Counted-entry reads print min(ENTRYCOUNT, 8) entries, the ones copied.
  - Texts print textCount characters; system words the count in word 0.
  - After a send-only call (--mode 1) or any call whose status is not 0, only
    the status is printed: a failed call does not tell which records it
    filled. A list of more than 126 entries is a usage error.
  - A status word has one range of values for all its sources (link library,
    reply code, controller, argument limits): every reading that fits the
    operation is named, the likeliest first.

Exit status: 0 when the status word is 0; 1 when it is not, the link cannot be
opened or no answer comes; 2 for a command line that cannot be run.
)";

// Text that already fills the width comes back unchanged, never cut, so a caller that needs a gap
// has to ask for a width beyond its longest text.
std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// Words filled into lines of at most 79 characters, each `indent` spaces in.
std::string wrap(const std::string& text, size_t indent) {
    std::string out, line(indent, ' ');
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        // The last word has no space after it and runs to the end of the text; `start` then
        // becomes size + 1 and the loop ends.
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The extra 1 is the joining space: a line of 70 characters takes a word of 8 (79) but not
        // one of 9 (80). The first test keeps a word that is too long for any line from leaving an
        // empty line before it.
        if (line.size() > indent && line.size() + 1 + word.size() > 79) {
            out += line + '\n';
            line.assign(indent, ' ');
        }
        line += (line.size() > indent ? " " : "") + word;
        start = end + 1;
    }
    // The line under way has not been written yet, so it is added here. Empty text therefore still
    // gives one line, of the indent alone.
    return out + line + '\n';
}

// The names of the printed fields, with [i] for any record index.
std::vector<std::string> printed_fields(const OutputSpec& out) {
    // The names come from decoding an area of zeros as if a call had filled it, so the help
    // follows the same decoder and no controller is needed. The operation table's compile-time
    // check keeps each output within kAreaBytes, so the decoder has enough bytes to read.
    const unsigned char zeros[kAreaBytes] = {};
    Value sample = Value::group();
    sample.add(out.name, output_value(out, zeros, 1));
    std::vector<std::string> paths;
    visit_leaves(sample, [&](const std::string& path, const Value& v) {
        // A leaf that is itself a list has no index in its path yet and gets one here.
        std::string p = v.kind == Value::Kind::List ? path + "[i]" : path;
        // Each turn removes one "[0]" and puts in text that cannot match again, so the loop ends
        // even for nested lists.
        for (size_t at; (at = p.find("[0]")) != std::string::npos;) p.replace(at, 3, "[i]");
        // Paths that have become equal are kept once, in the order first met, which is the order
        // of the printed fields.
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    });
    return paths;
}

// Says how much of the output is printed, or returns an empty string when there is nothing to add,
// which the caller tests. The count rule decides first; only Count::One goes on to the record
// kind, where a length inside the reply may set the amount. `out.name` must not be null, so this
// is called only for operations with an output.
std::string how_many(const OperationSpec& op) {
    const OutputSpec& out = op.output;
    switch (out.count) {
    case Count::One: break;
    case Count::Fixed: return std::to_string(out.size) + " records, all that the operation writes";
    case Count::Entries: return "min(ENTRYCOUNT, 8) entries";
    case Count::ValuesAsked:
        return "as many values as the item counts add up to, at most 28; values that the reply did not "
               "carry print as 0";
    }
    const std::string name = out.name;
    switch (out.kind) {
    case RecordKind::CurrentBlock:
    case RecordKind::Comment: return name + ".text: textCount characters";
    case RecordKind::ControllerName: return name + ".text: as many characters as byte 0 says, at most 8";
    case RecordKind::SystemWords: return name + ".words: as many as wordCount says, at most 55";
    default: return "";
    }
}

}  // namespace

void print_help(std::ostream& out) {
    out << "usage: olmix [OPTIONS] status\n"
           "       olmix [OPTIONS] OPERATION [ARGUMENTS...]\n"
           "       olmix [OPTIONS] watch [status | OPERATION [ARGUMENTS...]]\n"
           "       olmix OPERATION --help\n"
           "       olmix [OPTIONS] collect [--config FILE] [--mqtt URL]   polls machines\n"
           "       olmix --version\n\n"
           "Talks to a CNC controller through the olmix library. `status` shows the\n"
           "controller's state at a glance; OPERATION runs one of the library's "
        << operations().size() << "\noperations and prints the fields that it copied back and its status word.\n\n"
        << kOptions << '\n'
        << kConventions << "\nOperations, by export ordinal:\n";
    // Two passes: the first finds the longest usage line, the second pads to it plus two. With a
    // longest line of 40, every summary starts after 2 + 42 characters.
    size_t width = 0;
    for (const OperationSpec& op : operations()) width = std::max(width, usage_line(op).size());
    for (const OperationSpec& op : operations()) out << "  " << pad(usage_line(op), width + 2) << op.summary << '\n';
}

// The defaults of 1000 ms and 0 samples are literal text here, while plan_command keeps Repeat's
// own defaults when the options are absent, so the two have to agree.
void print_watch_help(std::ostream& out) {
    out << "usage: olmix [OPTIONS] [--interval MS] [--count N] watch [status | OPERATION [ARGUMENTS...]]\n\n"
           "Takes a sample of the status view (the default) or of one operation every\n"
           "--interval milliseconds (1000 by default), --count times (0, the default:\n"
           "until Ctrl-C, which ends it after the sample under way). --interval or\n"
           "--count on `status` or an operation do the same.\n\n"
           "On a terminal, text redraws the view in place; elsewhere text prints one\n"
           "line of path=value fields per sample, ndjson one object a line, csv one row\n"
           "a sample under one header row, and json one array of the samples. Each\n"
           "sample also holds `sample` (counted from 1) and `time` (milliseconds since\n"
           "the Unix epoch). A failed read is reported and the watch goes on.\n\n"
           "Exit status: 0 when the last sample's status words were all 0, 1 otherwise.\n";
}

// `op` has to be an element of the table itself, not a copy, because def_entry works out the
// export entry from its address.
void print_operation_help(std::ostream& out, const OperationSpec& op) {
    const olmix_def::Operation& exports = def_entry(op);
    std::string summary = op.summary;
    // Table summaries start in lower case to suit the list in print_help; here one opens a
    // sentence. One that starts with a digit, as in "9 OP position triples", stays as it is. The
    // cast is needed because toupper is undefined for negative char values.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    out << "usage: olmix [OPTIONS] " << usage_line(op) << "\n\n"
        << wrap(summary + ". Export ordinal " + std::to_string(exports.ordinal) + "; the session form " +
                    exports.session + " is ordinal " + std::to_string(exports.sessionOrdinal) + ".",
                0);

    // The heading is printed with the first argument that the user types, so an operation such as
    // OLMIX_CN_Name, with only output and mode, shows no empty section.
    bool heading = false;
    for (const Param& p : op.parameters()) {
        std::string kind;
        if (p.kind == ParamKind::Number)
            kind = std::to_string(p.bits) + "-bit number: ";
        else if (p.kind == ParamKind::Text)
            kind = "text, at most " + std::to_string(op.textLimit) + " characters: ";
        else if (p.kind == ParamKind::List)
            kind = "any number of entries: ";
        else
            continue;
        if (!heading) out << "\nArguments:\n";
        heading = true;
        std::string name = p.name;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        if (p.kind == ParamKind::List) name = p.name;
        // 24 columns leave two spaces after the longest name, the 22 characters of the list
        // parameter.
        out << "  " << pad(name, 24) << kind << p.help << '\n';
    }
    out << (op.has_mode() ? "\n--mode N applies (default 0: send, then receive).\n"
                          : "\nNo mode: every call sends, then waits for the reply; --mode is refused.\n");

    // A null output name marks an operation that returns only its status, as the text commands and
    // writes do.
    if (op.output.name) {
        out << "\nPrints:\n";
        for (const std::string& f : printed_fields(op.output)) out << "  " << f << '\n';
        if (const std::string n = how_many(op); !n.empty()) out << wrap(n + ".", 2);
    } else {
        out << "\nPrints only the status: the reply carries nothing for the caller.\n";
    }

    std::string status = "Status word: 0 on success; otherwise ";
    // Pair example: high byte 2 and low byte 5 are reported as 2 x 256 + 5 = 517.
    status += op.form == Form::PairStatus ? "the controller's pair status (high byte x 256 + low byte)"
                                          : "the controller's status byte";
    // Only 0x68 and 0x69 occur in the table; a third expected code would be shown as 0x69 until
    // this choice is extended.
    status += std::string(", a reply code other than ") + (op.expectedReplyCode == 0x68 ? "0x68" : "0x69") + ", ";
    // Each branch supplies the closing "or" of the sentence, with the extra status that the
    // operation's limit check can give.
    if (op.limit == Limit::List)
        status += "a link-library status or 0xFFFD for a list over the limit";
    else if (op.limit == Limit::Text)
        status += "a link-library status or 4 for a text over the limit";
    else
        status += "or a link-library status";
    out << '\n' << wrap(status + ".", 0);
}

}  // namespace olmix::tool
