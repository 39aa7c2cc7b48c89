// Runs a short script under the project's Python interpreter (VIREO_PYTHON) and captures its
// standard output, so tests can check native results against independent Python libraries
// (CPython's own SipHash, cbor2, blake3).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::volume_upload::testing_support {

struct PythonResult {
  int exit_code = -1;
  std::string output;
};

// Writes `script` to a temporary file and runs it with `environment` (for example
// "PYTHONHASHSEED=0") prepended to the command. Standard error is left to the test's output.
inline PythonResult run_python(std::string_view script, std::string_view environment = "") {
  static std::atomic<int> counter{0};
  std::string path = ::testing::TempDir() + "/volume_upload_oracle_" + std::to_string(::getpid()) + "_" +
                     std::to_string(counter++) + ".py";
  std::ofstream(path, std::ios::binary) << script;
  std::string command = "env " + std::string(environment) + " '" + VIREO_PYTHON + "' '" + path + "'";
  PythonResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::remove(path.c_str());
  return result;
}

// The lines of `text`, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Lower-case hex of arbitrary bytes, for passing binary inputs into a script.
inline std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace vireo::volume_upload::testing_support
