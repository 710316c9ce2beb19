/*
 * Builds the process's one capture on first use: a LogCapture allocated once, whose sink drops its
 * muted target and copies each record's strings.
 */
#include "log_capture.hpp"

namespace halvex::testing {

LogCapture& log_capture() {
    static LogCapture* capture = [] {
        auto* c = new LogCapture;
        log::install(log::Sink{
            c,
            [](void* ctx, log::Level, std::string_view target) {
                return target != static_cast<LogCapture*>(ctx)->muted_target;
            },
            [](void* ctx, const log::Record& r) {
                static_cast<LogCapture*>(ctx)->records.push_back(
                    {r.level, std::string(r.target), std::string(r.message), r.file, r.line});
            }});
        return c;
    }();
    // Clearing on every call keeps one test's records from leaking into the next.
    capture->records.clear();
    capture->muted_target.clear();
    return *capture;
}

}  // namespace halvex::testing
