// Unicode: which code points a debug text shows as themselves (object names are escaped by it).
// Invariant: the table behind it lists the non-printable code points of Unicode 14.0 as disjoint
// ranges in ascending order, so one binary search decides.
#pragma once

namespace halvex {

// Whether a code point shows as itself in a debug text; the rest (controls, format characters,
// separators other than the plain space, private-use, surrogate and unassigned code points) are
// written as escapes.
bool is_printable(char32_t cp);

}  // namespace halvex
