// q(n, d): the canonical rational n/d, for writing exact expectations briefly.
#pragma once

#include "base/numbers.hpp"

namespace halvex::testing {

inline BigRational q(long n, long d) {
    BigRational r(n, d);
    r.canonicalize();
    return r;
}

}  // namespace halvex::testing
