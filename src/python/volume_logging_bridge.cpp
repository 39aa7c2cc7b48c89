#include "python/volume_logging_bridge.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/ascii.h"
#include "common/utf8.h"
#include "python/args.h"
#include "python/blocking_bridge.h"
#include "python/gil.h"
#include "python/heap_type.h"
#include "python/method_def.h"
#include "python/py_ref.h"
#include "volume_client/log_targets.h"

namespace vireo::python {
namespace {

constexpr const char* kDefaultLoggerName = "vireo.volume.client";

// The Python logger that receives records; read on every forwarded record, written by
// `configure_volume_client_logging`.
struct LoggerName {
  std::shared_mutex mutex;
  std::string name = kDefaultLoggerName;
};

LoggerName& logger_name() {
  static auto* state = new LoggerName();  // leaked: records may arrive during static destruction
  return *state;
}

std::string current_logger_name() {
  LoggerName& state = logger_name();
  std::shared_lock lock(state.mutex);
  return state.name;
}

// Set by the first configuration; the bridge stays the process's sink from then on.
std::atomic<bool> g_bridge_installed{false};

const char* logging_method(common::LogLevel level) {
  switch (level) {
    case common::LogLevel::Error: return "error";
    case common::LogLevel::Warn: return "warning";
    case common::LogLevel::Info: return "info";
    default: return "debug";  // debug and trace
  }
}

bool is_volume_target(std::string_view target) { return target.starts_with(volume_client::kLogTarget); }

// Calls logging.getLogger(name).<method>(message). Requires the GIL; leaves no error set.
void emit_to_python(const std::string& name, common::LogLevel level, std::string_view message) {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  PyRef logger = logging ? PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s#", name.data(),
                                                            static_cast<Py_ssize_t>(name.size())))
                         : PyRef();
  PyRef text = logger ? PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                                          "replace"))
                      : PyRef();
  PyRef method = text ? PyRef::steal(PyUnicode_FromString(logging_method(level))) : PyRef();
  if (method) {
    // The first slot is scratch space the offset flag lets the callee use.
    PyObject* call_args[] = {nullptr, logger.get(), text.get()};
    PyRef result = PyRef::steal(PyObject_VectorcallMethod(method.get(), call_args + 1,
                                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  // Logging never raises into the library or the caller. But Python code run on the main thread
  // also runs the signal handlers: a Ctrl-C that arrived while the operation ran surfaces here as
  // KeyboardInterrupt. Dropping it would lose the interrupt (the caller would see only a cancelled
  // operation), so it is scheduled again for the caller's next signal check.
  bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && on_main_thread();
  PyErr_Clear();
  if (interrupted) PyErr_SetInterruptEx(SIGINT);
}

// The sink installed into the libraries' logging facade. Runs on whatever thread logged.
void forward_record(const common::LogRecord& record) {
  if (!is_volume_target(record.target)) return;
  std::string name = current_logger_name();  // read before the GIL: never wait on it holding the lock
  GilAcquire gil;
  if (!gil.ok()) return;  // the interpreter is finalizing: Python can no longer be called
  // A thread that already holds the GIL may have an exception pending; keep it intact.
  PyObject* pending = PyErr_GetRaisedException();
  emit_to_python(name, record.level, record.message);
  PyErr_SetRaisedException(pending);
}

PyObject* configure_volume_client_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"level", Param::kOptional}, {"logger_name", Param::kOptional}};
  PyObject* values[2];
  if (!parse_fastcall("configure_volume_client_logging", kParams, args, nargs, kwnames, values)) return nullptr;
  std::string level_text = "info";
  std::string name = kDefaultLoggerName;
  if (values[0] != nullptr) {
    auto text = arg_str(values[0], "level");
    if (!text) return nullptr;
    level_text = std::move(*text);
  }
  if (values[1] != nullptr) {
    auto text = arg_str(values[1], "logger_name");
    if (!text) return nullptr;
    name = std::move(*text);
  }
  auto level = parse_level_filter(level_text);
  if (!level) {
    // Built from the whole text: a NUL inside it must not cut the message short.
    std::string message = "invalid log level: " + level_text;
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
  }
  {
    LoggerName& state = logger_name();
    std::unique_lock lock(state.mutex);
    state.name = std::move(name);
  }
  bool installed_now = !g_bridge_installed.exchange(true);
  common::set_log_sink(forward_record, *level);
  return PyBool_FromLong(installed_now);
}

PyMethodDef g_configure_def = fastcall_method(
    "configure_volume_client_logging", configure_volume_client_logging,
    "configure_volume_client_logging(level=\"info\", logger_name=\"vireo.volume.client\")\n--\n\n"
    "Route the volume client's native log records into Python's standard `logging` module.\n\n"
    "Records go to `logging.getLogger(logger_name)` at up to `level` (off, error, warn,\n"
    "info, debug or trace). Returns True when this call installed the process-wide native\n"
    "logger, and False when a native logger was already installed; the requested maximum\n"
    "level (and logger name) is applied either way.");

PyObject* g_configure_function = nullptr;  // created once per process, shared by both modules

}  // namespace

std::optional<common::LogLevel> parse_level_filter(std::string_view text) {
  // Surrounding whitespace is any Unicode whitespace (a no-break space too); only ASCII letters
  // are folded, so "İNFO" stays invalid.
  const std::string lowered = common::ascii_lowercase(common::trim_unicode_whitespace(text));
  if (lowered == "off" || lowered == "none" || lowered == "disabled") return common::LogLevel::Off;
  if (lowered == "error") return common::LogLevel::Error;
  if (lowered == "warn" || lowered == "warning") return common::LogLevel::Warn;
  if (lowered == "info") return common::LogLevel::Info;
  if (lowered == "debug") return common::LogLevel::Debug;
  if (lowered == "trace") return common::LogLevel::Trace;
  return std::nullopt;
}

int add_configure_volume_client_logging(PyObject* module) {
  if (g_configure_function == nullptr) {
    // One function object serves both modules; it names the volume module as its home.
    PyRef module_name = PyRef::steal(PyUnicode_FromString("_volume_native"));
    if (!module_name) return -1;
    g_configure_function = PyCFunction_NewEx(&g_configure_def, nullptr, module_name.get());
    if (g_configure_function == nullptr) return -1;
  }
  return add_to_module(module, "configure_volume_client_logging", g_configure_function);
}

}  // namespace vireo::python
