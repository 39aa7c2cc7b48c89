// libprotobuf logs every string field that is not UTF-8 as it refuses the message; fuzzing makes
// thousands of those, so the harnesses that decode protobuf drop its log lines (a fatal one still
// aborts, as it would anyway).
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <string>

inline void quiet_protobuf_logs() {
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
}
