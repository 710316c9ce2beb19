// The one place that prepares a thread's scratch: every thread-local object of base/ that has a
// constructor or a destructor to run, made up front.
//
// Why: the first use of such an object on a thread constructs it and registers its destructor with
// the C++ runtime, which allocates. An embedding program that must turn running out of memory into
// an error it can report (rather than an abort in the middle of the engine) calls this once per
// new thread, at a point where std::bad_alloc can still be handled.
//
// Invariant that matters most: after a successful call, nothing in base/ constructs a thread-local
// object on this thread. Every such object is listed in the definition; a new one must be added
// there. Thread-locals of plain type with constant initialisation and a trivial destructor (a
// pointer, a counter) need no preparation. A test reads every thread-local declaration of base/ and
// fails on one that it does not know as either kind. This lives in temporal/, the lowest layer that
// sees every owner (the evaluator's scratch in expressions/, the network's registers and queue
// here); a thread-local in a higher layer moves this function up to that layer.
#pragma once

namespace halvex {

// Constructs this thread's scratch objects if they are not yet; throws std::bad_alloc when memory
// is short, and is then safe to call again.
void prepare_thread_scratch();

}  // namespace halvex
