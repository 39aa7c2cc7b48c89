// Shared pieces of the harnesses: a failed invariant aborts with a message (libFuzzer keeps the
// input as a crash), and FuzzedDataProvider splits one input into typed pieces.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

// Aborts the run, naming the broken invariant, when `condition` is false.
#define FUZZ_CHECK(condition)                                                                    \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition);  \
      std::abort();                                                                              \
    }                                                                                            \
  } while (false)
