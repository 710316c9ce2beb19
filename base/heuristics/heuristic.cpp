// Heuristic names and the failure of a heuristic without an estimator.
#include "base/heuristics/heuristic.hpp"

#include <array>
#include <string>

#include "base/errors.hpp"

namespace halvex {

std::string_view delete_relaxation_name(unsigned kind, bool disable_numeric_reasoning) {
    // Entry 3·d + k, d = 1 when numeric reasoning is disabled.
    static constexpr std::array<std::string_view, 6> kNames = {
        "hff", "hadd", "hmax", "hff_no_numbers", "hadd_no_numbers", "hmax_no_numbers",
    };
    if (kind > 2) internal_failure("unknown delete-relaxation kind " + std::to_string(kind));
    return kNames[(disable_numeric_reasoning ? 3 : 0) + kind];
}

void no_estimator_failure() {
    internal_failure("internal error: entered unreachable code: One of hdr, hmax_explicit, or hcustom must be set");
}

}  // namespace halvex
