// Paced release of finished searches' states (see the header).
//
// Why a thread that takes the interpreter lock: the interpreter runs pending calls only on its
// main thread, and only while that thread runs bytecode, so a worker that finishes a search and
// goes on (or a main thread blocked in join()) would keep the memory. Taking the lock works
// whichever thread runs Python, and at once when none does. The pause between two slices gives the
// lock back to Python between two slices.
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
#include <vector>

#include "base/search/release_queue.hpp"

namespace halvex::module {

namespace {

using namespace std::chrono_literals;

// A slice holds the interpreter lock at most as long as the interpreter's own switch interval (5 ms
// by default), so a Python thread waits no longer for it than for another Python thread; the pause
// that follows gives the lock back for a while in any case. A finished search of several hundred
// megabytes comes back within seconds this way.
constexpr std::chrono::microseconds kSlice = 5000us;
constexpr std::chrono::microseconds kPause = 2000us;

// The pacing thread's state. In a forked child the thread is gone and the mutex may be held by it:
// the child leaks the old Pacer and makes a new one at its next search.
struct Pacer {
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;    // a slice is to be freed after the next pause
    bool stopping = false;  // the interpreter is exiting
    std::thread thread;
};

// The thread that destroys what holds no states (ReleaseQueue::destroy_soon) the moment it is handed
// over. It never takes the interpreter lock, so nothing but its own work delays it; when searches
// hand over blocks faster than it frees them, the searches free theirs themselves, so the address
// space held by such blocks stays bounded. Like the Pacer, leaked in a forked child.
struct Destroyer {
    struct Job {
        void* held;
        void (*destroy)(void*) noexcept;
    };
    static constexpr size_t kMaxOutstanding = 2;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Job> jobs;
    size_t outstanding = 0;  // jobs handed over and not yet destroyed
    bool stopping = false;
    std::thread thread;
};

// Read and written under the interpreter lock.
Pacer* pacer = nullptr;
Destroyer* destroyer = nullptr;
bool exiting = false;
bool installed = false;

// One slice, under the interpreter lock; true when a backlog is left for the next one.
bool release_slice() {
    if (exiting) return false;
    ReleaseQueue& queue = release_queue();
    if (queue.searches_running() > 0) return false;  // the search's end asks again
    queue.release(std::numeric_limits<size_t>::max(), kSlice);
    return !queue.empty();
}

void pacer_main(Pacer* p) {
    // The thread's interpreter state is made now, while there is memory, and kept until the thread
    // ends: a slice is most wanted right after a search ran out of memory, when making it would
    // fail, and the interpreter does not survive that failure.
    const PyGILState_STATE outer = PyGILState_Ensure();
    PyThreadState* const own = PyEval_SaveThread();
    for (;;) {
        {
            std::unique_lock lock(p->mutex);
            p->wake.wait(lock, [p] { return p->wanted || p->stopping; });
            if (p->wake.wait_for(lock, kPause, [p] { return p->stopping; })) break;
            p->wanted = false;
        }
        // Our mutex is not held while the thread waits for the interpreter lock: a thread holding
        // that lock takes the mutex to ask for a slice.
        PyEval_RestoreThread(own);
        const bool more = release_slice();
        PyEval_SaveThread();
        if (more) {
            const std::lock_guard lock(p->mutex);
            p->wanted = true;
        }
    }
    PyEval_RestoreThread(own);
    PyGILState_Release(outer);
}

void destroyer_main(Destroyer* d) {
    std::vector<Destroyer::Job> taken;
    std::unique_lock lock(d->mutex);
    for (;;) {
        d->wake.wait(lock, [d] { return !d->jobs.empty() || d->stopping; });
        if (d->stopping) break;
        taken.swap(d->jobs);
        lock.unlock();
        for (const Destroyer::Job& job : taken) job.destroy(job.held);
        lock.lock();
        d->outstanding -= taken.size();
        taken.clear();
    }
}

// The queue's hook for destroy_soon(): false (the caller destroys the container itself) when there
// is no thread, no memory for the job, or enough jobs waiting already.
bool destroy_on_thread(void* held, void (*destroy)(void*) noexcept) noexcept {
    if (destroyer == nullptr || exiting) return false;
    try {
        const std::lock_guard lock(destroyer->mutex);
        if (destroyer->outstanding >= Destroyer::kMaxOutstanding) return false;
        destroyer->jobs.push_back({held, destroy});
        ++destroyer->outstanding;
    } catch (...) {
        return false;
    }
    destroyer->wake.notify_one();
    return true;
}

// The queue's hook: called under the interpreter lock when a backlog waits and no search runs.
void schedule_slice() noexcept {
    if (pacer == nullptr || exiting) return;
    {
        const std::lock_guard lock(pacer->mutex);
        pacer->wanted = true;
    }
    pacer->wake.notify_one();
}

// Tells one of our threads to stop and waits for it, without the interpreter lock: the pacing thread
// may be waiting for the lock for a slice, which it then skips.
template <class Worker>
void stop(Worker* worker) {
    if (worker == nullptr || !worker->thread.joinable()) return;
    {
        const std::lock_guard lock(worker->mutex);
        worker->stopping = true;
    }
    worker->wake.notify_one();
    Py_BEGIN_ALLOW_THREADS
    worker->thread.join();
    Py_END_ALLOW_THREADS
}

// A Python atexit function, so it runs while the interpreter is whole: a daemon thread that asks
// for the interpreter lock once finalization has begun is ended on the spot, so the pacing thread
// must be gone by then. What the threads have not freed yet stays: the process gives it back.
PyObject* stop_pacing(PyObject*, PyObject*) {
    exiting = true;
    stop(pacer);
    stop(destroyer);
    Py_RETURN_NONE;
}

PyMethodDef stop_pacing_def = {"_stop_release_pacing", stop_pacing, METH_NOARGS, nullptr};

void forget_threads_in_child() {
    // The threads did not survive the fork; their states are leaked on purpose.
    pacer = nullptr;
    destroyer = nullptr;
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
        // and the backlog is freed by later searches.
        if (!register_stop_at_exit()) {
            exiting = true;
            return;
        }
        pthread_atfork(nullptr, nullptr, &forget_threads_in_child);
        release_queue().set_schedule_hook(&schedule_slice);
        release_queue().set_destroy_hook(&destroy_on_thread);
        installed = true;
    }
    // The threads take no signal: they stay with the threads Python expects them on.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    Pacer* p = nullptr;
    Destroyer* d = nullptr;
    try {
        p = new Pacer();
        d = new Destroyer();
        p->thread = std::thread(pacer_main, p);
        d->thread = std::thread(destroyer_main, d);
    } catch (...) {
        // No threads: the backlog waits for later searches, and stateless containers are destroyed
        // by their searches. A pacing thread that did start is stopped at exit as usual.
        if (d != nullptr && !d->thread.joinable()) {
            delete d;
            d = nullptr;
        }
        if (p != nullptr && !p->thread.joinable()) {
            delete p;
            p = nullptr;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pacer = p;
    destroyer = d;
    if (pacer != nullptr && !release_queue().empty()) schedule_slice();
}

}  // namespace halvex::module
