// The logging facade of the engine: leveled records with a target, a source file and a line,
// delivered to one process-wide sink.
//
//   HALVEX_LOG_INFO("halvex_base::search", "{}: timeout={} early_termination={}", name, t, e);
//
// Invariant: a record's arguments are formatted only after the level test has admitted it (the
// maximum level first, then the sink's own test for the target), so a disabled line costs one
// comparison. The sink can be installed once per process; a second installation is an internal
// failure. Until a sink is installed, and while the maximum level is Off, nothing is logged.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace halvex::log {

// Ordered from most to least severe; a record passes when its level is <= the maximum level.
enum class Level : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct Record {
    Level level;
    std::string_view target;   // e.g. "halvex_base::search"
    std::string_view message;  // formatted; valid only during the sink call
    const char* file;
    uint32_t line;
};

// The receiver of records. `enabled` is asked before formatting; `write` receives the admitted
// records. `context` is passed back to both and lives for the rest of the process.
struct Sink {
    void* context = nullptr;
    bool (*enabled)(void* context, Level level, std::string_view target) = nullptr;
    void (*write)(void* context, const Record& record) = nullptr;
};

// Installs the process-wide sink; the second call is an internal failure.
void install(Sink sink);

void set_max_level(Level level) noexcept;

namespace detail {
extern std::atomic<Level> max_level;
bool sink_enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, uint32_t line,
           fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline Level max_level() noexcept { return detail::max_level.load(std::memory_order_relaxed); }

inline bool enabled(Level level, std::string_view target) {
    return level <= max_level() && detail::sink_enabled(level, target);
}

template <class... A>
void emit(Level level, std::string_view target, const char* file, uint32_t line,
          fmt::format_string<A...> format, A&&... args) {
    detail::write(level, target, file, line, format, fmt::make_format_args(args...));
}

}  // namespace halvex::log

#define HALVEX_LOG(level, target, ...)                                                     \
    do {                                                                                   \
        if (::halvex::log::enabled(level, target))                                         \
            ::halvex::log::emit(level, target, __FILE__, __LINE__, __VA_ARGS__);           \
    } while (0)

#define HALVEX_LOG_ERROR(target, ...) HALVEX_LOG(::halvex::log::Level::Error, target, __VA_ARGS__)
#define HALVEX_LOG_WARN(target, ...) HALVEX_LOG(::halvex::log::Level::Warn, target, __VA_ARGS__)
#define HALVEX_LOG_INFO(target, ...) HALVEX_LOG(::halvex::log::Level::Info, target, __VA_ARGS__)
#define HALVEX_LOG_DEBUG(target, ...) HALVEX_LOG(::halvex::log::Level::Debug, target, __VA_ARGS__)
#define HALVEX_LOG_TRACE(target, ...) HALVEX_LOG(::halvex::log::Level::Trace, target, __VA_ARGS__)
