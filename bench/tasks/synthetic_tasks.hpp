// Numeric tasks built in code, for measuring what a stored state costs when its values are
// integers (and integers beside many Booleans) rather than the grounded tasks' Booleans alone.
//
//   counters-16            16 integer counters, all 0 at first
//   counters-16-bools-200  the same counters beside 200 Boolean fluents, all false at first
//
// Action i (i < 16) adds 1 to counter i while it is below 1000; in the Boolean variant action
// 16 + j flips Boolean j, always applicable. The goal, counter 0 >= 1001, never holds: counter 0
// stops at 1000. The delete relaxation does not see that cap (a relaxed increase can be repeated
// without end), so the heuristics stay finite while counter 0 is below 1000 (hmax counts the
// increases still needed, 1001 - counter 0; hff is 1) and only the states with counter 0 at 1000
// are dead ends. Every engine, informed or not, therefore keeps finding new distinct states: 1001^16
// of them, times 2^200 with the Booleans.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench/tasks/bench_task.hpp"

namespace halvex::bench {

// The names above, in that order.
const std::vector<std::string>& synthetic_task_names();

// The task of that name, or none when the name is not one of them.
std::optional<BenchTask> synthetic_task(const std::string& name);

}  // namespace halvex::bench
