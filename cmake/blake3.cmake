# BLAKE3: the system library when pkg-config knows one, otherwise the official C implementation
# (portable code, runtime dispatch and the x86-64 SIMD assembly) compiled from the sources that
# Debian's librust-blake3-dev installs. Nothing of it is copied into this repository.
pkg_check_modules(LIBBLAKE3 QUIET IMPORTED_TARGET libblake3)
if(LIBBLAKE3_FOUND)
  add_library(vireo_blake3 INTERFACE)
  target_link_libraries(vireo_blake3 INTERFACE PkgConfig::LIBBLAKE3)
  message(STATUS "BLAKE3: system libblake3 ${LIBBLAKE3_VERSION}")
else()
  file(GLOB blake3_dirs /usr/share/cargo/registry/blake3-*/c)
  list(SORT blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET blake3_dirs 0 BLAKE3_C_DIR)
  if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
    message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/setup.sh does)")
  endif()
  message(STATUS "BLAKE3: C sources from ${BLAKE3_C_DIR}")
  set(blake3_sources ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c
                     ${BLAKE3_C_DIR}/blake3_portable.c)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    list(APPEND blake3_sources
      ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
      ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
    set(blake3_defs)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    list(APPEND blake3_sources ${BLAKE3_C_DIR}/blake3_neon.c)
    set(blake3_defs BLAKE3_USE_NEON=1)
  else()
    set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  add_library(vireo_blake3 STATIC ${blake3_sources})
  target_compile_definitions(vireo_blake3 PRIVATE ${blake3_defs})
  target_compile_options(vireo_blake3 PRIVATE -w)
  target_include_directories(vireo_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
  # Built from the sources, the compression function is ours to call: it lets a stream be hashed
  # in parallel subtrees (volume_client/content_hash.h).
  target_compile_definitions(vireo_blake3 INTERFACE VIREO_BLAKE3_FROM_SOURCES=1)
endif()
