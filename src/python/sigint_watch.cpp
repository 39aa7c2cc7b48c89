#include "python/sigint_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "python/py_ref.h"

namespace vireo::python {
namespace {

// Process-wide watcher state. A forked child gets fresh state (see the atfork handler): the
// parent's thread does not exist there, and sharing the parent's pipe would let one process's
// signals cancel the other's operations.
struct Watcher {
  std::mutex mutex;
  bool started = false;
  int read_fd = -1;
  int write_fd = -1;
  std::optional<common::CancellationToken> current;  // the armed operation's token
  int forward_fd = -1;                               // the wakeup fd installed before ours
};

Watcher* g_watcher = nullptr;

// Reads every byte waiting in the pipe: a SIGINT byte cancels the armed operation, and all bytes
// go on to the wakeup fd installed before ours. Bytes are only ever taken out of the pipe under
// the mutex, so a byte read belongs to the operation armed when it was read: one left over from a
// finished operation can never cancel the next. Returns false once the pipe is closed.
// REQUIRES: watcher->mutex held.
bool drain_locked(Watcher& watcher, int read_fd) {
  unsigned char bytes[64];
  for (;;) {
    const ssize_t count = ::read(read_fd, bytes, sizeof bytes);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (count == 0) return false;
    for (ssize_t i = 0; i < count; ++i) {
      if (bytes[i] == SIGINT && watcher.current) watcher.current->cancel();
    }
    if (watcher.forward_fd >= 0) {
      // Wakeup fds are non-blocking: this never waits.
      [[maybe_unused]] ssize_t ignored = ::write(watcher.forward_fd, bytes, static_cast<size_t>(count));
    }
  }
}

void watch_loop(Watcher* watcher, int read_fd) {
  for (;;) {
    pollfd readable{read_fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (readable.revents & POLLNVAL) != 0) return;
    std::lock_guard lock(watcher->mutex);
    // The pipe was closed (a forked child re-initialising): stop.
    if (!drain_locked(*watcher, read_fd)) return;
  }
}

// Creates the pipe and the thread on first use. REQUIRES: GIL (serialises first use).
Watcher* watcher() {
  static bool atfork_registered = false;
  if (!atfork_registered) {
    atfork_registered = true;
    pthread_atfork(nullptr, nullptr, [] {
      if (g_watcher == nullptr) return;
      new (&g_watcher->mutex) std::mutex();
      g_watcher->started = false;
      g_watcher->current.reset();
      g_watcher->forward_fd = -1;
      // The parent's thread still reads the parent's copy of the pipe; the child uses a new one.
      ::close(g_watcher->read_fd);
      ::close(g_watcher->write_fd);
      g_watcher->read_fd = g_watcher->write_fd = -1;
    });
  }
  if (g_watcher == nullptr) g_watcher = new Watcher();  // intentionally leaked with its thread
  if (g_watcher->started) return g_watcher;
  int fds[2];
  // Non-blocking at both ends: the signal handler must never block on a full pipe, and the pipe
  // is drained, not waited on, under the mutex.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  try {
    // Signals stay blocked in the watcher so they land on threads that can act on them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // The caller waits until the thread runs: a process that forks while a thread of it is still
    // starting can hand its child the runtime's thread bookkeeping half-updated (a sanitizer's
    // registry lock, for one), and the child then hangs creating its first thread.
    std::promise<void> running;
    std::future<void> started = running.get_future();
    std::thread thread([watcher = g_watcher, read_fd = fds[0], running = std::move(running)]() mutable {
      running.set_value();
      watch_loop(watcher, read_fd);
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    thread.detach();
    started.wait();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  g_watcher->read_fd = fds[0];
  g_watcher->write_fd = fds[1];
  g_watcher->started = true;
  return g_watcher;
}

// True when SIGINT's Python handler is `default_int_handler` and no other signal has a Python
// handler: then SIGINT is the only signal whose handler can raise while the operation runs.
bool only_default_sigint_handler() {
  static PyObject* getsignal = nullptr;        // _signal.getsignal, kept for the process's life
  static PyObject* default_int_handler = nullptr;
  if (getsignal == nullptr) {
    PyRef module = PyRef::steal(PyImport_ImportModule("_signal"));
    PyRef function = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "getsignal")) : PyRef();
    PyRef handler = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "default_int_handler")) : PyRef();
    if (!function || !handler) {
      PyErr_Clear();
      return false;
    }
    getsignal = function.release();
    default_int_handler = handler.release();
  }
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    PyRef number = PyRef::steal(PyLong_FromLong(signal_number));
    PyRef handler = number ? PyRef::steal(PyObject_CallOneArg(getsignal, number.get())) : PyRef();
    if (!handler) {
      PyErr_Clear();
      return false;
    }
    const bool python_handler = PyCallable_Check(handler.get());
    if (signal_number == SIGINT ? handler.get() != default_int_handler && python_handler : python_handler) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<InlineInterruptScope> InlineInterruptScope::try_arm(const common::CancellationToken& token) {
  if (!only_default_sigint_handler()) return std::nullopt;
  Watcher* state = watcher();
  if (state == nullptr) return std::nullopt;
  {
    // An operation that calls back into Python, which starts another blocking call, leaves the
    // inner call to the general path: the watcher serves one operation at a time.
    std::lock_guard lock(state->mutex);
    if (state->current) return std::nullopt;
    state->current = token;
  }
  const int previous_fd = PySignal_SetWakeupFd(state->write_fd);
  {
    std::lock_guard lock(state->mutex);
    state->forward_fd = previous_fd == state->write_fd ? -1 : previous_fd;
  }
  return InlineInterruptScope(previous_fd);
}

std::optional<common::CancellationToken> InlineInterruptScope::armed_token() {
  if (g_watcher == nullptr) return std::nullopt;
  std::lock_guard lock(g_watcher->mutex);
  return g_watcher->current;
}

InlineInterruptScope::InlineInterruptScope(InlineInterruptScope&& other) noexcept
    : previous_fd_(other.previous_fd_), armed_(std::exchange(other.armed_, false)) {}

InlineInterruptScope::~InlineInterruptScope() {
  if (!armed_) return;
  PySignal_SetWakeupFd(previous_fd_);
  // No signal writes to the pipe any more. What is still in it arrived while this operation was
  // armed (a Ctrl-C at its very end, or one scheduled again by Python code it ran): it is taken
  // out now, forwarded, and never left behind to cancel the next operation.
  std::lock_guard lock(g_watcher->mutex);
  drain_locked(*g_watcher, g_watcher->read_fd);
  g_watcher->current.reset();
}

}  // namespace vireo::python
