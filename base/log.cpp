// The process-wide sink and maximum level of the logging facade.
#include "base/log.hpp"

#include <iterator>

#include "base/errors.hpp"

namespace halvex::log {
namespace {

// Written once by install(); read by every log statement afterwards.
Sink installed_sink;
std::atomic<bool> sink_installed{false};

}  // namespace

namespace detail {

std::atomic<Level> max_level{Level::Off};

bool sink_enabled(Level level, std::string_view target) {
    if (!sink_installed.load(std::memory_order_acquire)) return false;
    return installed_sink.enabled(installed_sink.context, level, target);
}

void write(Level level, std::string_view target, const char* file, uint32_t line,
           fmt::string_view format, fmt::format_args args) {
    if (!sink_installed.load(std::memory_order_acquire)) return;
    fmt::memory_buffer text;  // lines fit its inline storage; no allocation for them
    fmt::vformat_to(std::back_inserter(text), format, args);
    installed_sink.write(installed_sink.context,
                         Record{level, target, std::string_view(text.data(), text.size()), file, line});
}

}  // namespace detail

void install(Sink sink) {
    if (!sink.enabled || !sink.write) internal_failure("a log sink needs both of its functions");
    // Claim the slot before filling it so that a second installer can never overwrite a sink that
    // is already in use.
    static std::atomic<bool> claimed{false};
    if (claimed.exchange(true)) {
        internal_failure("attempted to set a logger after the logging system was already initialized");
    }
    installed_sink = sink;
    sink_installed.store(true, std::memory_order_release);
}

void set_max_level(Level level) noexcept { detail::max_level.store(level, std::memory_order_relaxed); }

}  // namespace halvex::log
