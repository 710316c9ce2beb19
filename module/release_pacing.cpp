// Paced release of finished searches' states (see the header).
//
// Why a thread: a pending call that registers itself again runs again in the same round of
// pending calls (the interpreter runs up to 32 in a row) and at every following check between
// bytecodes, so a chain of slices would hold Python up until the whole backlog is freed, just after
// the search returned. The thread puts a pause between two slices instead; Python runs in the
// pause. The thread never frees anything itself.
#include "module/release_pacing.hpp"

#include <Python.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <thread>

#include "base/search/release_queue.hpp"

namespace halvex::module {

namespace {

using namespace std::chrono_literals;

// At most this long per slice, then at least this long for Python before the next one is
// registered; handing the interpreter lock to the pacing thread and back adds a few milliseconds
// more (the interpreter's switch interval), so the release takes a small share of the main
// thread's time while a backlog remains.
constexpr std::chrono::microseconds kSlice = 1000us;
constexpr std::chrono::microseconds kPause = 2000us;

// The pacing thread's state. In a forked child the thread is gone and the mutex may be held by it:
// the child leaks the old Pacer and makes a new one at its next search.
struct Pacer {
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;    // a slice is to be registered after the next pause
    bool stopping = false;  // the interpreter is exiting
    std::thread thread;
};

// Everything below is read and written under the interpreter lock, except the Pacer's own fields,
// which its mutex guards.
Pacer* pacer = nullptr;
bool slice_on_its_way = false;
bool exiting = false;
bool installed = false;

int release_slice(void*);

void pacer_main(Pacer* p) {
    // The thread's interpreter state is made now, while there is memory, and kept until the thread
    // ends: a slice is most wanted right after a search ran out of memory, when making it would
    // fail, and the interpreter does not survive that failure. With the state kept, each later
    // Ensure/Release pair below only takes and hands back the lock.
    const PyGILState_STATE outer = PyGILState_Ensure();
    PyThreadState* const own = PyEval_SaveThread();
    for (;;) {
        {
            std::unique_lock lock(p->mutex);
            p->wake.wait(lock, [p] { return p->wanted || p->stopping; });
            if (p->wake.wait_for(lock, kPause, [p] { return p->stopping; })) break;
            p->wanted = false;
        }
        // The main thread only notices a pending call registered by another thread when it next
        // takes the interpreter lock (in this version of the interpreter), so the call is
        // registered while this thread holds that lock, which it then hands back. Nothing else is
        // done under it, and our own mutex is not held meanwhile: the main thread takes that one
        // while holding the interpreter lock.
        const PyGILState_STATE gil = PyGILState_Ensure();
        const bool registered = Py_AddPendingCall(&release_slice, nullptr) == 0;
        PyGILState_Release(gil);
        if (!registered) {  // the pending-call buffer was full: try again after another pause
            const std::lock_guard lock(p->mutex);
            p->wanted = true;
        }
    }
    PyEval_RestoreThread(own);
    PyGILState_Release(outer);
}

// The queue's hook: one slice on its way at a time.
void schedule_slice() noexcept {
    if (slice_on_its_way || pacer == nullptr || exiting) return;
    slice_on_its_way = true;
    {
        const std::lock_guard lock(pacer->mutex);
        pacer->wanted = true;
    }
    pacer->wake.notify_one();
}

// Runs on the main thread between bytecodes. Pending calls also run inside a search (in a Python
// heuristic or logging handler): that search frees the backlog itself and schedules a slice when
// it ends.
int release_slice(void*) {
    slice_on_its_way = false;
    ReleaseQueue& queue = release_queue();
    if (queue.searches_running() > 0) return 0;
    queue.release(std::numeric_limits<size_t>::max(), kSlice);
    if (!queue.empty()) schedule_slice();
    return 0;
}

// First of the exit steps (a Python atexit function, while the interpreter is whole): stops the
// pacing thread, which must not register pending calls once the interpreter is gone.
PyObject* stop_pacing(PyObject*, PyObject*) {
    exiting = true;
    if (pacer != nullptr && pacer->thread.joinable()) {
        {
            const std::lock_guard lock(pacer->mutex);
            pacer->stopping = true;
        }
        pacer->wake.notify_one();
        // It may be waiting for the interpreter lock to register a last slice.
        Py_BEGIN_ALLOW_THREADS
        pacer->thread.join();
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef stop_pacing_def = {"_stop_release_pacing", stop_pacing, METH_NOARGS, nullptr};

// Last of the exit steps: what is left is freed after finalisation, when no search can run any
// more. It uses no Python API.
void release_at_exit() { release_queue().release_all(); }

void forget_pacer_in_child() {
    pacer = nullptr;  // the thread did not survive the fork; the old Pacer is leaked on purpose
    slice_on_its_way = false;
}

// Registers stop_pacing with Python's atexit; false (with no error set) when that fails.
bool register_stop_at_exit() {
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* stop = atexit ? PyCFunction_New(&stop_pacing_def, nullptr) : nullptr;
    PyObject* done = stop ? PyObject_CallMethod(atexit, "register", "O", stop) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(stop);
    Py_XDECREF(atexit);
    if (done == nullptr) PyErr_Clear();
    return done != nullptr;
}

}  // namespace

void prepare_release_pacing() {
    if (pacer != nullptr || exiting) return;
    if (!installed) {
        // Without the exit step the thread could outlive the interpreter: then no pacing at all,
        // and the backlog is freed by later searches and at exit.
        if (!register_stop_at_exit()) {
            exiting = true;
            return;
        }
        Py_AtExit(&release_at_exit);
        pthread_atfork(nullptr, nullptr, &forget_pacer_in_child);
        release_queue().set_schedule_hook(&schedule_slice);
        installed = true;
    }
    Pacer* p = nullptr;
    // The thread takes no signal: they stay with the threads Python expects them on.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        p = new Pacer();
        p->thread = std::thread(pacer_main, p);
    } catch (...) {
        delete p;  // no thread: the backlog waits for later searches and the exit
        p = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (p == nullptr) return;
    pacer = p;
    if (!release_queue().empty()) schedule_slice();
}

}  // namespace halvex::module
