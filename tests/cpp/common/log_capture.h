// Captures the libraries' log records for the life of one test. The log sink is process-wide:
// one capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace vireo::testing {

class LogCapture {
 public:
  struct Record {
    common::LogLevel level;
    std::string target;
    std::string message;
  };

  // Records at `threshold` and above.
  explicit LogCapture(common::LogLevel threshold) {
    common::set_log_sink(
        [this](const common::LogRecord& record) {
          std::lock_guard lock(mutex_);
          records_.push_back({record.level, std::string(record.target), std::string(record.message)});
        },
        threshold);
  }
  ~LogCapture() { common::set_log_sink(nullptr, common::LogLevel::Off); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace vireo::testing
