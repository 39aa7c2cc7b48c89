// Operations that only the test-only extension `_vireo_testing` calls. They live in the core so
// that they run through the very blocking bridge, executor and Ctrl-C watcher the real modules
// use, which the tests exercise; a test module instantiating the bridge itself would get copies.
//
// REQUIRES: the GIL.
#pragma once

#include <Python.h>

#include "python/export.h"

namespace vireo::python::test_hooks {

// A cancellable sleep of `milliseconds` run through `run_blocking`: True when it completed, False
// when it was cancelled (only possible if a signal handler did not raise); nullptr with what a
// signal handler raised set.
VIREO_TEST_API PyObject* blocking_sleep(long long milliseconds);

// An operation that raises SIGINT on its own thread and returns without waiting to be cancelled:
// a Ctrl-C that arrives just as an operation finishes. Returns nullptr with KeyboardInterrupt set.
VIREO_TEST_API PyObject* signal_at_the_end();

}  // namespace vireo::python::test_hooks
