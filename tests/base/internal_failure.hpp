// The message of the internal failure that `f` ends with, or a marker text when it ends normally,
// so a test can compare failure texts with EXPECT_EQ.
#pragma once

#include <string>

#include "base/errors.hpp"

namespace halvex::testing {

template <class F>
std::string internal_failure_text(F&& f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.message;
    }
    return "<no internal failure>";
}

}  // namespace halvex::testing
