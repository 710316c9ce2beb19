// The test binary's one log sink: the facade accepts a single sink per process, so every test that
// reads log records shares this capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace halvex::testing {

struct CapturedRecord {
    log::Level level;
    std::string target, message, file;
    uint32_t line;
};

struct LogCapture {
    std::vector<CapturedRecord> records;
    std::string muted_target;  // the sink's own level test refuses this target
};

// Installs the capturing sink on first use; every call starts with no records and no muted target.
LogCapture& log_capture();

}  // namespace halvex::testing
