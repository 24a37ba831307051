// SPDX-License-Identifier: MIT
#include "olmix-cli/watch.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <sstream>
#include <thread>

namespace olmix::tool {
namespace {

// Takes samples through the Sampling callbacks and writes them in the chosen format, once or at a
// steady interval. catch_interrupts() has to run before watch() if a signal is to end the repeat:
// the handler sets this flag, and the loop and its pause test it. In a repeat each sample gets its
// number and time as front fields, except for text redrawn in place, where the heading line shows
// them.
volatile std::sig_atomic_t stopRequested = 0;

// Does no more than set the flag, since few library calls are allowed in a signal handler. The
// flag is not cleared again, so a watch() begun after a stop takes no sample.
extern "C" void request_stop(int) { stopRequested = 1; }

// Sleeps until `until`, waking early when a stop is asked for.
void pause_until(std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    while (!stopRequested) {
        const auto now = steady_clock::now();
        if (now >= until) return;
        // The sleep itself does not notice the flag, so it is cut into slices of at most 20 ms: a
        // stop during a long interval is seen within about one slice.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(until - now, milliseconds(20)));
    }
}

uint64_t epoch_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string clock_text(uint64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// `sample` and `time` in front of the sample's own fields.
Value numbered(const Value& sample, uint64_t number, uint64_t time) {
    Value v = Value::group();
    v.add("sample", Value::of_number(number));
    v.add("time", Value::of_number(time));
    for (const Field& f : sample.fields) v.fields.push_back(f);
    return v;
}

// Cursor home, the view with each line's rest cleared, then the screen's rest.
void redraw(std::ostream& out, const std::string& head, const Sampling& sampling, const Value& sample) {
    std::ostringstream view;
    view << head << '\n';
    sampling.text(view, sample);
    std::string text = view.str();
    std::string screen = "\x1b[H";
    // Copies up to each line end, so the view must close its last line with one. Clearing the rest
    // of a line removes what a longer line left there in the sample before. The screen goes out as
    // one string, which keeps half-drawn views from showing.
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        screen += text.substr(from, nl - from) + "\x1b[K\n";
    }
    out << screen << "\x1b[J" << std::flush;
}

}  // namespace

void catch_interrupts() {
#if defined(_WIN32)
    // Ctrl-C arrives as SIGINT from the console's own handler thread.
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
#else
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // a blocking wait ends with EINTR and is retried
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

bool print_sample(std::ostream& out, Format format, const Sampling& sampling) {
    const Sample s = sampling.take();
    switch (format) {
    case Format::Text: sampling.text(out, s.value); break;
    case Format::Json: render_json(out, s.value); break;
    case Format::Ndjson: render_json_line(out, s.value); break;
    case Format::Csv: CsvWriter(sampling.shape).row(out, s.value); break;
    }
    return s.ok;
}

bool watch(std::ostream& out, Format format, const Sampling& sampling, const Repeat& repeat, bool terminal,
           const std::string& title) {
    using namespace std::chrono;
    // One writer serves the whole repeat. Its shape gets the same two front fields as the samples,
    // so the columns match the rows.
    CsvWriter csv(numbered(sampling.shape, 0, 0));
    const bool inPlace = terminal && format == Format::Text;
    if (inPlace) out << "\x1b[2J";
    if (format == Format::Json) out << "[\n";
    bool ok = true;
    auto next = steady_clock::now();
    for (uint64_t n = 1; !stopRequested && (repeat.count == 0 || n <= repeat.count); ++n) {
        if (n > 1) {
            pause_until(next);
            // A stop during the pause ends the repeat without one more sample.
            if (stopRequested) break;
        }
        // With an interval of 1000 ms, sample 1 starts at 0 and sets next to 1000. If it takes
        // 2500 ms, sample 2 starts at 2500 and next becomes the later of 2000 and 2500, so the
        // missed times are not made up in a burst.
        const auto started = steady_clock::now();
        // A late sample moves the cadence on instead of catching up.
        next = std::max(next + milliseconds(repeat.intervalMs), started);
        const uint64_t time = epoch_ms();
        const Sample s = sampling.take();
        ok = s.ok;
        const Value v = numbered(s.value, n, time);
        switch (format) {
        case Format::Text:
            if (inPlace) {
                redraw(out,
                       "Every " + std::to_string(repeat.intervalMs) + " ms: " + title + "    sample " +
                           std::to_string(n) + ", " + clock_text(time),
                       sampling, s.value);
            } else {
                render_one_line(out, v);
            }
            break;
        case Format::Json: {
            std::ostringstream line;
            render_json_line(line, v);
            const std::string text = line.str();
            // The comma goes in front of each element after the first, and the line end is cut
            // off, so the array can be closed properly after whichever sample turns out to be the
            // last.
            out << (n > 1 ? ",\n  " : "  ") << text.substr(0, text.size() - 1);
            break;
        }
        case Format::Ndjson: render_json_line(out, v); break;
        case Format::Csv: csv.row(out, v); break;
        }
        out.flush();
    }
    // Also reached after a stop; with no sample taken the output is an empty array.
    if (format == Format::Json) out << "\n]\n";
    out.flush();
    return ok;
}

}  // namespace olmix::tool
