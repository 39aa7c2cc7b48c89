# Compiler settings of the fuzzing build (VIREO_FUZZ), included before any target is defined so
# that every library is instrumented like the harnesses that drive it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VIREO_FUZZ needs clang (libFuzzer): configure with CC=clang-16 CXX=clang++-16, "
                      "as scripts/fuzz.sh does")
endif()
if(VIREO_SANITIZE)
  message(FATAL_ERROR "VIREO_FUZZ brings its own sanitizers: leave VIREO_SANITIZE off")
endif()

# Coverage feedback for libFuzzer everywhere (the harnesses link the fuzzer's main with
# -fsanitize=fuzzer), AddressSanitizer and UBSan with every UB report fatal so the fuzzer keeps it
# as a crash. Assembly (BLAKE3's SIMD kernels) is left alone.
set(vireo_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                     -fno-omit-frame-pointer -g)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${vireo_fuzz_flags}>")
add_link_options(-fsanitize=address,undefined)

# libstdc++ 12's <expected> is guarded by `__cpp_concepts >= 202002L`, the value of full C++20
# concepts. Clang before 19 implements everything <expected> uses (constrained special members
# included) but still reports 201907L, so with it <expected> silently declares nothing. Raising
# the macro to the value the header asks for is the smallest change that makes std::expected
# visible; it is checked below rather than assumed, and only applied when the header needs it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> e(1); return *e - 1; }" VIREO_FUZZ_EXPECTED_AS_IS)
if(NOT VIREO_FUZZ_EXPECTED_AS_IS)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L")
  check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> e(1); return *e - 1; }" VIREO_FUZZ_EXPECTED_WITH_CONCEPTS)
  if(NOT VIREO_FUZZ_EXPECTED_WITH_CONCEPTS)
    message(FATAL_ERROR "std::expected is unusable with ${CMAKE_CXX_COMPILER} and this libstdc++")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>")
endif()
unset(CMAKE_REQUIRED_FLAGS)
