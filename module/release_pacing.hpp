// When the states of finished searches are freed in this extension: base's release queue holds
// them; a pacing thread of ours frees them in slices of at most 1 ms, taking the interpreter lock
// for each slice and pausing between two, so Python code (on any thread) runs between slices and
// the memory comes back within seconds whether Python runs or every thread waits.
//
// Invariants that matter most:
// - States are only ever freed under the interpreter lock (by the pacing thread or by a thread
//   running a search): their reference counts are not atomic.
// - No slice runs while a search is under way; the search frees the backlog in its expansions, and
//   its end asks for slices again.
// - What holds no states (a Bloom filter's bits) is destroyed at once by a second thread of ours,
//   which never takes the interpreter lock.
// - Both threads are stopped before the interpreter finalizes (the pacing thread must never ask for
//   the lock then), and nothing is freed at exit: the process gives its memory back.
#pragma once

namespace halvex::module {

// Called by every search function before it searches (under the interpreter lock, outside any
// search): the first call installs the queue's hooks, the two threads and the exit handler.
void prepare_release_pacing();

}  // namespace halvex::module
