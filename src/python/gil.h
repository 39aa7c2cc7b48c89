// RAII guards for the interpreter lock.
#pragma once

#include <Python.h>

namespace vireo::python {

// Releases the GIL held by this thread for the guard's lifetime. No PyObject may be touched while
// it is alive. REQUIRES: the GIL is held on construction.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  // Not noexcept: re-taking the GIL once finalization has begun ends the calling thread in a forced
  // unwind (see GilAcquire), which must pass through this destructor instead of terminating.
  ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }

  // Runs `work()` with the GIL released and returns its result once the GIL is back. Use this,
  // not a scoped GilRelease, around work that can reach Python again through callbacks (the
  // logging bridge, the token refresher): should the interpreter end the thread inside such a
  // callback, the unwind must not meet a destructor that asks for the GIL once more.
  template <typename Work>
  static auto call(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    auto result = work();
    PyEval_RestoreThread(state);
    return result;
  }

  // Takes the GIL back for its own lifetime, inside the release (to check for signals during a
  // long wait, say), and lets it go again at its end.
  class Reacquire {
   public:
    explicit Reacquire(GilRelease& release) noexcept : release_(release) { PyEval_RestoreThread(release_.state_); }
    Reacquire(const Reacquire&) = delete;
    Reacquire& operator=(const Reacquire&) = delete;
    ~Reacquire() { release_.state_ = PyEval_SaveThread(); }

   private:
    GilRelease& release_;
  };

 private:
  PyThreadState* state_;
};

// Takes the GIL on a thread that may not hold it (library worker threads calling back into Python).
// Once the interpreter is finalizing it takes nothing and `ok()` is false: the caller must then do
// nothing with Python.
//
// Not noexcept: should finalization begin between the check and the take, CPython 3.13 ends the
// calling thread inside PyGILState_Ensure (pthread_exit, a forced unwind), which must be able to
// pass through this frame instead of terminating the process.
class GilAcquire {
 public:
  GilAcquire() : ok_(!Py_IsFinalizing()) {
    if (ok_) state_ = PyGILState_Ensure();
  }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;
  ~GilAcquire() {
    // Finalization can also begin while the GIL is lent out inside the Python code this guard let
    // run (the interpreter drops the GIL every few milliseconds): re-taking it then ends the thread
    // in the same forced unwind, which runs this destructor without the thread state attached.
    // Releasing then is a fatal error ("thread state must be current when releasing"); there is
    // nothing to release, so nothing is done.
    if (ok_ && PyThreadState_GetUnchecked() != nullptr) PyGILState_Release(state_);
  }
  [[nodiscard]] bool ok() const noexcept { return ok_; }

 private:
  bool ok_;
  PyGILState_STATE state_{};
};

}  // namespace vireo::python
