// When the states of finished searches are freed in this extension: base's release queue holds
// them; this file has it freed in slices of at most 1 ms through the interpreter's pending calls,
// paced so that Python code runs between two slices, and completely at exit.
//
// Invariants that matter most:
// - States are only ever freed on the interpreter's main thread (pending calls) or on the thread
//   running a search, always under the interpreter lock: their reference counts are not atomic.
// - The pacing thread only waits and registers pending calls, holding the interpreter lock just for
//   that; it never touches a state or a Python object, and it is stopped before the interpreter
//   finalises.
// - No slice runs while a search is under way; the search frees the backlog in its expansions.
#pragma once

namespace halvex::module {

// Called by every search function before it searches (under the interpreter lock, outside any
// search): the first call installs the queue's hook, the pacing thread and the exit handlers.
void prepare_release_pacing();

}  // namespace halvex::module
