// The libraries' logging facade: records with a level, a target and a message, delivered to one
// process-wide sink (the Python layer installs one that forwards into `logging`).
//
// With no sink installed, or a record above the sink's level, `log_enabled` is one atomic load and
// the message is never built:
//
//   log(LogLevel::Debug, "vireo_volume_client::client", [&] { return "rpc " + method + " start"; });
//
// Thread safety: all functions may be called from any thread; the sink is called on the logging
// thread and must do its own locking.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vireo::common {

// Ordered from most to least severe; a sink at level L receives records with level <= L.
enum class LogLevel { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs `sink` for records up to `max_level`, replacing any previous sink. An empty sink or
// LogLevel::Off disables logging. A record being delivered to the old sink may still complete.
void set_log_sink(LogSink sink, LogLevel max_level);

// True when a record of this level would reach a sink.
[[nodiscard]] bool log_enabled(LogLevel level) noexcept;

// Delivers one record if enabled.
void log_message(LogLevel level, std::string_view target, std::string_view message);

// Builds the message only when the record would be delivered.
template <typename MakeMessage>
  requires std::is_invocable_v<MakeMessage>
void log(LogLevel level, std::string_view target, MakeMessage&& make_message) {
  if (!log_enabled(level)) return;
  std::string message = std::forward<MakeMessage>(make_message)();
  log_message(level, target, message);
}

inline void log(LogLevel level, std::string_view target, std::string_view message) {
  if (log_enabled(level)) log_message(level, target, message);
}

}  // namespace vireo::common
