// SPDX-License-Identifier: MIT
#include "log.h"

#include "escaped_text.h"

#include <cstdio>
#include <mutex>

namespace olmixlink::log {

namespace {

struct Sink {
    std::mutex mutex;  // one line at a time, and never a handler that was just replaced
    OlmixLinkLogHandler handler = nullptr;
    void* context = nullptr;
};

Sink& sink() {
    static Sink s;
    return s;
}

// A line may quote outside input (a time-out variable's value, say): escaped,
// nothing in it ends the line early.
void emit(Sink& s, const char* text, size_t n) {
    const std::string line = escaped(std::string_view(text, n));
    if (s.handler) {
        s.handler(s.context, line.c_str());
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

}  // namespace

void set_handler(OlmixLinkLogHandler handler, void* context) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.handler = handler;
    s.context = handler ? context : nullptr;
}

void line(const std::string& text) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    emit(s, text.data(), text.size());
}

void lines(const std::string& text) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        emit(s, text.data() + at, end - at);
        at = end + 1;
    }
}

}  // namespace olmixlink::log
