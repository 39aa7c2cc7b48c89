// The `RemoteCallClient` class of `vireocompute._native`: converts arguments, runs one client
// operation through the blocking bridge (GIL released, Ctrl-C cancels it) and converts the result.
//
// The class cannot be subclassed, its instances have no __dict__ and no weak references, and
// methods borrow the object without locking it, so several Python threads can share one client.
//
// Every blocking method takes a keyword-only `timeout` (seconds, None for none): when it passes,
// the operation is cancelled as Ctrl-C would cancel it and the call fails as a gRPC deadline
// does, with DEADLINE_EXCEEDED. `close()` (also the end of a `with` block) cancels the calls in
// flight on other threads and drops the client's handle on its channel, runtime and token
// refresher; they are released when the last call in flight has returned. Later calls raise
// RuntimeError "RemoteCallClient is closed".
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "python/args.h"
#include "python/blocking_bridge.h"
#include "python/call_timeout.h"
#include "python/client_lifecycle.h"
#include "python/gil.h"
#include "python/heap_type.h"
#include "python/method_def.h"
#include "python/py_ref.h"
#include "python/registration.h"
#include "python/remote_call_arguments.h"
#include "python/remote_call_errors.h"
#include "python/shared_py_object.h"
#include "remote_call_client/blocking.h"

namespace vireo::python {
namespace {

using remote_call_client::BlockingRemoteCallClient;
using remote_call_client::Chunks;
using remote_call_client::InputBytes;
using remote_call_client::MetadataPairs;
using remote_call_client::PollResult;
using remote_call_client::RemoteCallClient;
using remote_call_client::RemoteCallError;

constexpr char kClosedText[] = "RemoteCallClient is closed";

struct RemoteCallClientObject {
  PyObject_HEAD
  std::shared_ptr<const RemoteCallClient> client;  // null once closed; read and reset with the GIL
  common::CancellationToken lifetime;               // cancelled by close()
  std::string endpoint;                             // for repr()
};

RemoteCallClientObject* object_of(PyObject* self) { return reinterpret_cast<RemoteCallClientObject*>(self); }

// The client, or null with RuntimeError "RemoteCallClient is closed" set.
std::shared_ptr<const RemoteCallClient> shared_client_of(PyObject* self) {
  auto client = object_of(self)->client;
  if (!client) PyErr_SetString(PyExc_RuntimeError, kClosedText);
  return client;
}

// What a call whose deadline passed fails with: the status gRPC itself reports for a deadline.
RemoteCallError deadline_exceeded() {
  return RemoteCallError::from_status(
      grpc_support::GrpcStatus{static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED), "Deadline Exceeded", {}, {}});
}

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// --- constructor and destructor ---------------------------------------------------------------

constexpr Param kConstructorParams[] = {
    {"endpoint"},
    {"metadata", Param::kOptional},
    {"use_tls", Param::kOptional},
    {"initial_poll_delay_ms", Param::kOptional},
    {"max_poll_delay_ms", Param::kOptional},
    {"poll_backoff_multiplier", Param::kOptional},
    {"max_message_size", Param::kOptional},
    {"auth_endpoint", Param::kOptional},
    {"exchange_token", Param::kOptional},
    {"requested_permissions", Param::kOptional},
    {"auth_rpc_timeout_ms", Param::kOptional},
    {"auth_retry_interval_ms", Param::kOptional},
};

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* values[std::size(kConstructorParams)];
  if (!parse_tuple_and_dict("RemoteCallClient", kConstructorParams, args, kwargs, values)) return nullptr;
  auto config = config_from_arguments(values);
  if (!config) return nullptr;
  const std::string config_endpoint = config->endpoint;
  // Connecting waits for the network (and, with service auth, the first token exchange), so the
  // GIL is released meanwhile: other threads keep running, and an in-process auth server written
  // in Python can answer.
  auto connected = run_blocking([&config](const common::CancellationToken& token) {
    return BlockingRemoteCallClient::connect(std::move(*config), token);
  });
  if (!connected) return nullptr;
  if (!*connected) return to_py_err(std::move(connected->error()));

  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  auto* object = object_of(self.get());
  new (&object->client) std::shared_ptr<const RemoteCallClient>((*connected)->client());
  new (&object->lifetime) common::CancellationToken();
  new (&object->endpoint) std::string(config_endpoint);
  return self.release();
}

// Drops `client` with the GIL released: dropping the last handle joins the token-refresh thread
// and closes the channel.
void release_without_gil(std::shared_ptr<const RemoteCallClient> client) {
  GilRelease released;
  client.reset();
}

void client_dealloc(PyObject* self) {
  auto* object = object_of(self);
  {
    std::shared_ptr<const RemoteCallClient> client = std::move(object->client);
    object->client.~shared_ptr();
    object->lifetime.~CancellationToken();
    object->endpoint.~basic_string();
    release_without_gil(std::move(client));
  }
  free_instance(self);
}

// --- methods ----------------------------------------------------------------------------------

// Runs `operation(client, token)` through the bridge, bounded by close() and `limits`' deadline.
// The client handle is copied so the operation never depends on `self` while the GIL is released,
// and the copy is dropped before the GIL is taken back (it may be the last one after a close()).
// Returns nullopt with a Python error set when the client is closed or the wait was interrupted.
template <typename Operation>
auto run_on_client(PyObject* self, const common::CallLimits& limits, Operation&& operation)
    -> std::optional<std::invoke_result_t<Operation&, const RemoteCallClient&, const common::CancellationToken&>> {
  auto client = shared_client_of(self);
  if (!client) return std::nullopt;
  return run_blocking([&client, &operation](const common::CancellationToken& token) {
    auto result = operation(*client, token);
    client.reset();
    return result;
  }, limits);
}

common::CallLimits limits_of(PyObject* self, const CallTimeout& timeout) {
  return common::CallLimits(object_of(self)->lifetime, timeout.deadline);
}

// The calling convention of every method whose operation can fail: runs it, then returns
// `convert(value)` or raises the RemoteCallError (or the interrupt that ended the wait). A failure
// caused by close() or by the deadline is reported as such, not as the cancellation it led to.
template <typename Operation, typename Convert>
PyObject* run_remote_call(PyObject* self, const CallTimeout& timeout, Operation&& operation, Convert&& convert) {
  const auto limits = limits_of(self, timeout);
  auto result = run_on_client(self, limits, std::forward<Operation>(operation));
  if (!result) return nullptr;
  if (!*result) {
    if (limits.closed()) {
      PyErr_SetString(PyExc_RuntimeError, kClosedText);
      return nullptr;
    }
    if (limits.deadline_passed()) return to_py_err(deadline_exceeded());
    return to_py_err(std::move(result->error()));
  }
  return convert(std::move(**result));
}

constexpr Param kCallParams[] = {
    {"name"}, {"input_ipc"}, {"metadata", Param::kOptional}, {"timeout", Param::kOptional, true}};

// A handle that keeps `object` alive, for library code that reads the object's bytes with the GIL
// released. The last copy may be dropped on any thread (SharedPyObject takes the GIL for it).
std::shared_ptr<const void> python_owner(PyObject* object) { return std::make_shared<SharedPyObject>(object); }

struct CallArguments {
  std::string name;
  // The input bytes, read in place: a `bytes` object cannot change, and the owner keeps it alive
  // for as long as gRPC may still be sending from it. The caller's copy of the owner is dropped
  // after the call with the GIL held, which is normally the last one.
  InputBytes input;
  std::shared_ptr<const void> input_owner;
  MetadataPairs metadata;
  bool has_metadata = false;
  CallTimeout timeout;
};

std::optional<CallArguments> call_arguments(const char* method, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  PyObject* values[4];
  if (!parse_fastcall(method, kCallParams, args, nargs, kwnames, values)) return std::nullopt;
  auto name = arg_str(values[0], "name");
  if (!name) return std::nullopt;
  auto input = arg_bytes(values[1], "input_ipc");
  if (!input) return std::nullopt;
  auto metadata = arg_metadata(values[2], "metadata");
  if (!metadata) return std::nullopt;
  auto timeout = arg_timeout(values[3]);
  if (!timeout) return std::nullopt;
  auto owner = python_owner(values[1]);
  return CallArguments{std::move(*name), InputBytes(*input, owner), owner, std::move(*metadata), !is_none(values[2]),
                       *timeout};
}

PyObject* client_call_ipc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = call_arguments("call_ipc", args, nargs, kwnames);
  if (!call) return nullptr;
  return run_remote_call(self, call->timeout, [&call](const RemoteCallClient& client, const common::CancellationToken& token) {
    return call->has_metadata
               ? client.call_ipc_with_metadata(call->name, std::move(call->input), std::move(call->metadata), token)
               : client.call_ipc(call->name, std::move(call->input), token);
  }, [](Chunks chunks) { return chunks_to_pylist(std::move(chunks)); });
}

PyObject* client_enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = call_arguments("enqueue", args, nargs, kwnames);
  if (!call) return nullptr;
  return run_remote_call(self, call->timeout, [&call](const RemoteCallClient& client, const common::CancellationToken& token) {
    return call->has_metadata
               ? client.enqueue_with_metadata(call->name, std::move(call->input), std::move(call->metadata), token)
               : client.enqueue(call->name, std::move(call->input), token);
  }, [](const std::string& text) { return text_to_py(text); });
}

PyObject* poll_result_to_dict(PollResult&& result) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::string_view status_name = result.status.name();
  PyRef status = PyRef::steal(PyLong_FromLong(result.status.raw()));
  PyRef name = PyRef::steal(
      PyUnicode_FromStringAndSize(status_name.data(), static_cast<Py_ssize_t>(status_name.size())));
  PyRef chunks = PyRef::steal(chunks_to_pylist(std::move(result.chunks)));
  PyRef cursor = PyRef::steal(text_to_py(result.cursor));
  PyRef error_message = result.error_message ? PyRef::steal(text_to_py(*result.error_message)) : PyRef::borrow(Py_None);
  PyRef poll_count = PyRef::steal(PyLong_FromUnsignedLongLong(result.poll_count));
  const std::pair<const char*, PyObject*> items[] = {
      {"status", status.get()}, {"status_name", name.get()},           {"chunks", chunks.get()},
      {"cursor", cursor.get()}, {"error_message", error_message.get()}, {"poll_count", poll_count.get()},
  };
  for (const auto& [key, value] : items) {
    if (value == nullptr || PyDict_SetItemString(dict.get(), key, value) < 0) return nullptr;
  }
  return dict.release();
}

constexpr Param kPollParams[] = {
    {"call_id"}, {"cursor", Param::kOptional}, {"poll_count", Param::kOptional}, {"timeout", Param::kOptional, true}};

PyObject* client_poll_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* values[4];
  if (!parse_fastcall("poll_next", kPollParams, args, nargs, kwnames, values)) return nullptr;
  auto call_id = arg_str(values[0], "call_id");
  if (!call_id) return nullptr;
  std::string cursor;
  if (!is_none(values[1])) {
    auto text = arg_str(values[1], "cursor");
    if (!text) return nullptr;
    cursor = std::move(*text);
  }
  std::uint64_t poll_count = 0;
  if (values[2] != nullptr) {  // None is refused: the count is a plain number
    auto count = arg_u64(values[2], "poll_count");
    if (!count) return nullptr;
    poll_count = *count;
  }
  auto timeout = arg_timeout(values[3]);
  if (!timeout) return nullptr;
  // poll_next folds every failure into its answer, a passed deadline too; only an interrupt or
  // close() raises.
  const auto limits = limits_of(self, *timeout);
  auto result = run_on_client(self, limits, [&](const RemoteCallClient& client, const common::CancellationToken& token) {
    return client.poll_next(*call_id, cursor, poll_count, token);
  });
  if (!result) return nullptr;
  if (result->error_message) {
    if (limits.closed()) {
      PyErr_SetString(PyExc_RuntimeError, kClosedText);
      return nullptr;
    }
    if (limits.deadline_passed()) result->error_message = deadline_exceeded().display();
  }
  return poll_result_to_dict(std::move(*result));
}

constexpr Param kCallIdParams[] = {{"call_id"}, {"timeout", Param::kOptional, true}};

PyObject* client_get_result_chunks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* values[2];
  if (!parse_fastcall("get_result_chunks", kCallIdParams, args, nargs, kwnames, values)) return nullptr;
  auto call_id = arg_str(values[0], "call_id");
  if (!call_id) return nullptr;
  auto timeout = arg_timeout(values[1]);
  if (!timeout) return nullptr;
  return run_remote_call(self, *timeout, [&](const RemoteCallClient& client, const common::CancellationToken& token) {
    return client.get_result_chunks(*call_id, token);
  }, [](Chunks chunks) { return chunks_to_pylist(std::move(chunks)); });
}

constexpr Param kFunctionNameParams[] = {{"function_name"}, {"timeout", Param::kOptional, true}};

PyObject* client_purge_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* values[2];
  if (!parse_fastcall("purge_function", kFunctionNameParams, args, nargs, kwnames, values)) return nullptr;
  auto function_name = arg_str(values[0], "function_name");
  if (!function_name) return nullptr;
  auto timeout = arg_timeout(values[1]);
  if (!timeout) return nullptr;
  return run_remote_call(self, *timeout, [&](const RemoteCallClient& client, const common::CancellationToken& token) {
    return client.purge_function(*function_name, token);
  }, [](std::uint64_t count) { return PyLong_FromUnsignedLongLong(count); });
}

constexpr Param kTimeoutOnlyParams[] = {{"timeout", Param::kOptional, true}};

PyObject* client_purge_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* values[1];
  if (!parse_fastcall("purge_all", kTimeoutOnlyParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[0]);
  if (!timeout) return nullptr;
  return run_remote_call(
      self, *timeout,
      [](const RemoteCallClient& client, const common::CancellationToken& token) { return client.purge_all(token); },
      [](const std::map<std::string, std::uint64_t>& removed) -> PyObject* {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [function, count] : removed) {
          PyRef key = PyRef::steal(text_to_py(function));
          PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(count));
          if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
        }
        return dict.release();
      });
}

// --- lifecycle --------------------------------------------------------------------------------

PyObject* client_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_fastcall("close", {}, args, nargs, kwnames, {})) return nullptr;
  auto* object = object_of(self);
  object->lifetime.cancel();  // calls in flight on other threads end now; new ones see `client` gone
  release_without_gil(std::move(object->client));
  Py_RETURN_NONE;
}

bool is_open(PyObject* self) { return static_cast<bool>(object_of(self)->client); }

PyObject* client_repr(PyObject* self) {
  return endpoint_repr("RemoteCallClient", object_of(self)->endpoint, !is_open(self));
}

PyMethodDef g_methods[] = {
    fastcall_method("call_ipc", client_call_ipc,
                    "call_ipc($self, name, input_ipc, metadata=None, *, timeout=None)\n--\n\n"
                    "Call function `name` directly with the serialized input (bytes) and return its result\n"
                    "chunks (list of bytes), in order. `metadata` pairs are added for this call only.\n"
                    "`timeout` (seconds) fails the call with RemoteCallStatusError(4, \"Deadline Exceeded\")."),
    fastcall_method("enqueue", client_enqueue,
                    "enqueue($self, name, input_ipc, metadata=None, *, timeout=None)\n--\n\n"
                    "Queue a call of function `name` and return its call id (str), for poll_next and\n"
                    "get_result_chunks."),
    fastcall_method("poll_next", client_poll_next,
                    "poll_next($self, call_id, cursor=None, poll_count=0, *, timeout=None)\n--\n\n"
                    "Poll a queued call once and return a dict: status (0 unspecified, 1 pending, 2 running,\n"
                    "3 completed, 4 failed, 5 expired), status_name, the new result chunks, the cursor and\n"
                    "poll_count to pass to the next poll, and error_message. A pending or running call with\n"
                    "nothing new is polled again after the backoff delay for poll_count. Failures, a passed\n"
                    "`timeout` among them, come back as status 4 with their text in error_message."),
    fastcall_method("get_result_chunks", client_get_result_chunks,
                    "get_result_chunks($self, call_id, *, timeout=None)\n--\n\n"
                    "Poll a queued call until it finishes and return all its result chunks, in order. A\n"
                    "failed or expired call raises RuntimeError(\"remote call failed: ...\")."),
    fastcall_method("purge_function", client_purge_function,
                    "purge_function($self, function_name, *, timeout=None)\n--\n\n"
                    "Remove the queued calls of `function_name`; returns how many were removed."),
    fastcall_method("purge_all", client_purge_all,
                    "purge_all($self, *, timeout=None)\n--\n\n"
                    "Remove every queued call; returns the number removed per function name."),
    fastcall_method("close", client_close,
                    "close($self)\n--\n\n"
                    "Close the client: calls in flight on other threads fail with RuntimeError, later\n"
                    "calls raise RuntimeError \"RemoteCallClient is closed\", and the channel and the\n"
                    "token-refresh thread are released once no call is running. Closing twice is harmless."),
    fastcall_method("__enter__", enter_method<is_open, kClosedText>, "__enter__($self)\n--\n\n"),
    fastcall_method("__exit__", exit_by_closing<client_close>,
                    "__exit__($self, exc_type, exc_value, traceback)\n--\n\nClose the client."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] =
    "RemoteCallClient(endpoint, metadata=None, use_tls=None, initial_poll_delay_ms=50, max_poll_delay_ms=5000, "
    "poll_backoff_multiplier=1.7, max_message_size=None, auth_endpoint=None, exchange_token=None, "
    "requested_permissions=None, auth_rpc_timeout_ms=None, auth_retry_interval_ms=None)\n--\n\n";

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&client_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&client_repr)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "vireocompute._native.RemoteCallClient",
    sizeof(RemoteCallClientObject),
    0,
    Py_TPFLAGS_DEFAULT,  // no Py_TPFLAGS_BASETYPE: Python cannot subclass it
    g_slots,
};

PyTypeObject* g_type = nullptr;

}  // namespace

int register_remote_call_client(PyObject* module) {
  PyTypeObject* type = once_heap_type(g_type, g_spec);
  if (type == nullptr) return -1;
  return add_to_module(module, "RemoteCallClient", reinterpret_cast<PyObject*>(type));
}

}  // namespace vireo::python
