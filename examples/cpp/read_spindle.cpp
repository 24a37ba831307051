// SPDX-License-Identifier: MIT
// A host program in C++: the C example with the link closed by its owner and
// every failing status word thrown as an exception.
#include <olmix/olmix.h>
#include <olmix/olmixlink.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

void check(const char* what, StatusWord status) {
    if (status == 0) return;
    const char* name = OlmixLinkStatusName(status);
    throw std::runtime_error(std::string(what) + ": status " + std::to_string(status) + " (" +
                             (name ? name : "controller or reply") + ")");
}

class Link {
public:
    explicit Link(const char* address) { check("open", OlmixLinkOpen(address, &handle_)); }
    ~Link() { OlmixLinkClose(handle_); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    LinkHandle handle() const { return handle_; }

private:
    LinkHandle handle_ = 0;
};

}  // namespace

int main(int argc, char** argv) try {
    Link link(argc > 1 ? argv[1] : "sim");

    std::array<TaggedValue, 4> spindle{};
    check("spindle", OLMIX_Spindle(link.handle(), 0, spindle.data(), OLMIX_MODE_SEND_RECEIVE));
    std::array<uint8_t, OLMIX_CN_NAME_BYTES> name{};  // a count byte, then up to 8 characters
    check("name", OLMIX_CN_Name(link.handle(), name.data(), OLMIX_MODE_SEND_RECEIVE));

    const ObjectRef e{1, 2, 1};  // E parameter family 1, number 2
    check("write E", OLMIX_WriteE5E6(link.handle(), 0, e.ref1, e.ref2, 4711, OLMIX_MODE_SEND_RECEIVE));
    std::array<uint32_t, OLMIX_MAX_LIST_VALUES> values{};
    check("read E", OLMIX_ReadExxxxx(link.handle(), 0, 1, &e, values.data(), OLMIX_MODE_SEND_RECEIVE));

    const std::string text(reinterpret_cast<const char*>(name.data()) + 1, name[0] < 8 ? name[0] : 8);
    std::printf("spindle %c %u\nname %s\nE1.2 = %u\n", spindle[0].tag, spindle[0].value, text.c_str(), values[0]);
    return values[0] == 4711 ? 0 : 1;
} catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
}
