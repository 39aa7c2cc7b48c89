// SigintWatch: lets a blocking operation run inline on the main thread, GIL released, while
// Ctrl-C still cancels it at once.
//
// The blocking bridge's general path hands the operation to a worker so that the main thread can
// run Python's signal handlers every few milliseconds; that hand-off costs two thread wake-ups per
// call, a large share of a short RPC. When the only Python signal handler in the process is
// SIGINT's default one (which always raises KeyboardInterrupt), nothing but SIGINT can need to
// interrupt the operation, and SIGINT can be noticed without the main thread: for the duration of
// the operation a pipe of ours becomes Python's signal wakeup fd, and a watcher thread cancels the
// operation's token when the byte of SIGINT arrives. Bytes read are passed on to the wakeup fd that
// was installed before (asyncio's, say), so its owner still learns of every signal.
//
//   if (auto scope = InlineInterruptScope::try_arm(token)) { ...release the GIL, run inline... }
//
// Thread safety: `try_arm` and the destructor run on the main thread with the GIL held (they
// swap the process's wakeup fd). The watcher thread touches only its own state and the token.
#pragma once

#include <Python.h>

#include <optional>

#include "common/cancellation.h"

namespace vireo::python {

class InlineInterruptScope {
 public:
  // Arms the watcher for `token` and installs its wakeup fd, or returns nullopt when the inline
  // path cannot be used (a Python handler other than SIGINT's default one is installed, or the
  // watcher cannot be started). Never leaves a Python error set. REQUIRES: GIL, main thread.
  static std::optional<InlineInterruptScope> try_arm(const common::CancellationToken& token);

  // The token of the operation armed right now, if any. On the main thread that operation is
  // running on this very thread, so a blocking call made while it is armed (it called back into
  // Python, which called again) is nested in it. REQUIRES: GIL, main thread.
  static std::optional<common::CancellationToken> armed_token();

  InlineInterruptScope(InlineInterruptScope&& other) noexcept;
  InlineInterruptScope& operator=(InlineInterruptScope&&) = delete;
  InlineInterruptScope(const InlineInterruptScope&) = delete;
  InlineInterruptScope& operator=(const InlineInterruptScope&) = delete;

  // Disarms the watcher and puts the previous wakeup fd back. REQUIRES: GIL, main thread.
  ~InlineInterruptScope();

 private:
  explicit InlineInterruptScope(int previous_fd) : previous_fd_(previous_fd), armed_(true) {}
  int previous_fd_;
  bool armed_;
};

}  // namespace vireo::python
