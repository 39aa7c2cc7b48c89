/*
 * Installs a gRPC log callback once per process, unless GRPC_VERBOSITY or GRPC_TRACE is set. The
 * callback turns each gpr record into a logging-facade record under target "grpc", handing the
 * message text to common::log as a lambda.
 */
#include "grpc_support/log_routing.h"

#include <grpc/support/log.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/logging.h"

namespace vireo::grpc_support {
namespace {

constexpr const char* kTarget = "grpc";

common::LogLevel level_of(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG: return common::LogLevel::Debug;
    case GPR_LOG_SEVERITY_INFO: return common::LogLevel::Info;
    case GPR_LOG_SEVERITY_ERROR: return common::LogLevel::Error;
  }
  // A severity outside the three listed is logged as an error.
  return common::LogLevel::Error;
}

void forward(gpr_log_func_args* args) {
  const common::LogLevel level = level_of(args->severity);
  common::log(level, kTarget, [args] {
    std::string file = args->file != nullptr ? args->file : "";
    // Keeps only the base name, so "src/core/x.cc" becomes "x.cc".
    if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
    return file + ":" + std::to_string(args->line) + "] " + (args->message != nullptr ? args->message : "");
  });
}

bool user_asked_for_grpc_output() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as unset.
    return value != nullptr && *value != '\0';
  };
  return set("GRPC_VERBOSITY") || set("GRPC_TRACE");
}

}  // namespace

void route_grpc_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!user_asked_for_grpc_output()) gpr_set_log_function(forward);
  });
}

}  // namespace vireo::grpc_support
