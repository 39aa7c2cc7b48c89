#include "common/logging.h"

#include <atomic>
#include <memory>

namespace vireo::common {
namespace {

std::atomic<int> g_max_level{static_cast<int>(LogLevel::Off)};

// The installed sink. Never destroyed: worker threads may still log while static destructors run
// at process exit, and a destroyed holder would hand them a freed sink.
std::atomic<std::shared_ptr<const LogSink>>& sink_holder() {
  static auto* holder = new std::atomic<std::shared_ptr<const LogSink>>();
  return *holder;
}

}  // namespace

void set_log_sink(LogSink sink, LogLevel max_level) {
  if (!sink || max_level == LogLevel::Off) {
    g_max_level.store(static_cast<int>(LogLevel::Off));
    sink_holder().store(nullptr);
    return;
  }
  sink_holder().store(std::make_shared<const LogSink>(std::move(sink)));
  g_max_level.store(static_cast<int>(max_level));
}

bool log_enabled(LogLevel level) noexcept {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) && level != LogLevel::Off;
}

void log_message(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  auto sink = sink_holder().load();
  if (sink) (*sink)(LogRecord{level, target, message});
}

}  // namespace vireo::common
