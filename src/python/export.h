// What the binding core library (libvireo_native_core.so) exports.
//
// The core is compiled with -fvisibility=hidden and links its libraries with --exclude-libs, so no
// symbol leaves it unless one of these marks it:
//   VIREO_CORE_API  the entry points the two extension shells call (python/core_api.h);
//   VIREO_TEST_API  hooks for the test-only extensions (tests/testing_module/) and the C++ tests
//                   of the binding layer (tests/cpp/python/): no API of the package, kept only for
//                   those tests, which thereby run the very code and state the real modules use.
// Anything else a dependent needs must be marked, or it fails to link: nothing is reached by
// accident, and no library is linked into a process twice.
#pragma once

#define VIREO_CORE_API __attribute__((visibility("default")))
#define VIREO_TEST_API __attribute__((visibility("default")))
