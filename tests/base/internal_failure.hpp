// The message of the internal failure that `f` ends with, or a marker text when it ends normally,
// so a test can compare failure texts with EXPECT_EQ.
#pragma once

#include <string>

#include "base/errors.hpp"

namespace halvex::testing {

// What internal_failure_text gives for a call that ends normally.
inline constexpr const char* kNoFailure = "<no internal failure>";

template <class F>
std::string internal_failure_text(F&& f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.message;
    }
    return kNoFailure;
}

}  // namespace halvex::testing
