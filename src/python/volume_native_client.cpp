/*
 * Defines the VolumeNativeClient Python type. Construction converts and checks every argument,
 * builds a BearerSession and a shared VolumeClient, then places the C++ members into the freshly
 * allocated Python object with placement new. The catalogue, upload, download and lifecycle method
 * groups are joined into one table that the heap type receives when it is first created. close()
 * cancels the lifetime token and drops the client, while the GC slots visit and clear the optional
 * token refresher so cycles through it can be collected; dealloc runs each member's destructor by
 * hand.
 */
#include "python/volume_native_client.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/executor.h"
#include "common/secret_string.h"
#include "python/args.h"
#include "python/gil.h"
#include "python/client_lifecycle.h"
#include "python/heap_type.h"
#include "python/method_def.h"
#include "python/py_ref.h"
#include "python/volume_method_support.h"
#include "python/volume_token_refresher.h"
#include "volume_client/http_types.h"
#include "volume_client/session.h"

namespace vireo::python {
namespace {

using volume_client::BearerSession;
using volume_client::VolumeClient;

// Used as the vireo_server value when the caller omits it or passes None.
constexpr const char* kDefaultVireoServer = "go-api";

// Header texts end up on the wire verbatim, so texts that would break the header line are
// refused before anything is built.
bool check_header_text(std::string_view text, const char* parameter, const char* what) {
  // Returns true when the text is acceptable; otherwise sets ValueError naming the parameter and
  // what was checked, and the caller returns null.
  if (!volume_client::breaks_header_line(text)) return true;
  PyErr_Format(PyExc_ValueError, "argument '%s': %s must not contain line breaks or NUL characters", parameter,
               what);
  return false;
}

// Extra header names must be HTTP tokens: a name holding a colon or a blank would be cut by the
// HTTP layer into another header (or dropped when empty). The body framing headers belong to the
// client: a caller's Content-Length or Transfer-Encoding would contradict the body actually sent
// and make the peer read the rest of it as a new request on the pooled connection.
bool check_header_name(std::string_view name, const char* parameter) {
  // The token test runs before the framing-header test, so an empty name gets the token message.
  if (!common::is_http_token(name)) {
    PyErr_Format(PyExc_ValueError,
                 "argument '%s': a header name must be a non-empty HTTP token (letters, digits and "
                 "!#$%%&'*+-.^_`|~)",
                 parameter);
    return false;
  }
  // The refusal message quotes the name exactly as the caller gave it.
  if (volume_client::header_name_equals(name, "content-length") ||
      volume_client::header_name_equals(name, "transfer-encoding")) {
    PyErr_Format(PyExc_ValueError, "argument '%s': the %s header is set by the client itself", parameter,
                 std::string(name).c_str());
    return false;
  }
  return true;
}

bool check_optional_header_text(const std::optional<std::string>& text, const char* parameter) {
  // An absent value passes; a present one goes through the line-break check.
  return !text || check_header_text(*text, parameter, "the value");
}

// `extra_headers`: a sequence (not a str or bytes) of (str, str) pairs, or None.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_extra_headers(PyObject* object) {
  constexpr const char* kName = "extra_headers";
  std::vector<std::pair<std::string, std::string>> headers;
  // None gives an empty vector, not nullopt, so the session simply gets no extra headers.
  if (is_none(object)) return headers;
  // str, bytes and bytearray pass PySequence_Check, so they are refused up front: a single string
  // is reported as the wrong type instead of as a bad first item.
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) || !PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of (name, value) pairs, got '%s'", kName,
                 Py_TYPE(object)->tp_name);
    return std::nullopt;
  }
  PyRef items = PyRef::steal(sequence_snapshot(object, "extra_headers must be a sequence"));
  if (!items) {
    argument_error(kName);
    return std::nullopt;
  }
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  headers.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
    // Only tuples of exactly two items count; a list such as ["a", "b"] is refused as an item.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_Format(PyExc_TypeError, "argument '%s': item %zd must be a (name, value) tuple, got '%s'", kName, i,
                   Py_TYPE(pair)->tp_name);
      return std::nullopt;
    }
    auto name = arg_str(PyTuple_GET_ITEM(pair, 0), kName);
    if (!name) return std::nullopt;
    auto value = arg_str(PyTuple_GET_ITEM(pair, 1), kName);
    if (!value) return std::nullopt;
    // A name is checked for line breaks before the token rules, so such a name gets the line-break
    // message.
    if (!check_header_text(*name, kName, "a header name") || !check_header_name(*name, kName) ||
        !check_header_text(*value, kName, "a header value")) {
      return std::nullopt;
    }
    // Pairs keep their order and duplicates are all kept; client_new adds them to the session in
    // this order.
    headers.emplace_back(std::move(*name), std::move(*value));
  }
  return headers;
}

// All arguments are converted and checked before anything is allocated, so each early return
// leaves nothing to clean up, only the Python error set by the helper that failed.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param kParams[] = {
      {"endpoint"},
      {"token"},
      {"env_id", Param::kOptional},
      {"commit_author", Param::kOptional},
      {"extra_headers", Param::kOptional},
      {"vireo_server", Param::kOptional},
      {"token_refresher", Param::kOptional},
  };
  PyObject* values[7];
  if (!parse_tuple_and_dict("VolumeNativeClient", kParams, args, kwargs, values)) return nullptr;
  auto endpoint = arg_str(values[0], "endpoint");
  if (!endpoint) return nullptr;
  auto token = arg_str(values[1], "token");
  if (!token) return nullptr;
  // The token moves into a SecretString at once; expose() is read only for the header check below.
  common::SecretString secret_token(std::move(*token));
  auto env_id = optional_str(values[2], "env_id");
  if (!env_id) return nullptr;
  auto commit_author = optional_str(values[3], "commit_author");
  if (!commit_author) return nullptr;
  auto extra_headers = parse_extra_headers(values[4]);
  if (!extra_headers) return nullptr;
  auto vireo_server = optional_str(values[5], "vireo_server");
  if (!vireo_server) return nullptr;
  // The token, env_id and vireo_server end up in header lines, so line breaks and NUL are refused
  // here after conversion.
  if (!check_header_text(secret_token.expose(), "token", "the value") ||
      !check_optional_header_text(*env_id, "env_id") || !check_optional_header_text(*vireo_server, "vireo_server")) {
    return nullptr;
  }

  BearerSession session(std::move(secret_token));
  session.set_env_id(std::move(*env_id));
  // vireo_server=None gives "go-api"; vireo_server="x" gives "x".
  session.set_vireo_server(vireo_server->has_value() ? std::move(**vireo_server) : std::string(kDefaultVireoServer));
  session.set_commit_author(std::move(*commit_author));
  for (auto& [name, value] : *extra_headers) session.add_extra_header(std::move(name), std::move(value));
  std::shared_ptr<SharedPyObject> refresher;
  std::shared_ptr<RefresherInterrupt> refresher_interrupt;
  // With a refresher, the callable is held twice: by this object (for GC traversal and clearing)
  // and by the session's refresher built from it; the RefresherInterrupt is shared with
  // raise_volume_error so an interrupt raised inside the refresher can be raised again to the
  // caller.
  if (!is_none(values[6])) {
    refresher = std::make_shared<SharedPyObject>(values[6]);
    refresher_interrupt = std::make_shared<RefresherInterrupt>();
    session = std::move(session).with_token_refresher(make_python_token_refresher(refresher, refresher_interrupt));
  }
  // Copied for repr before the original moves into the client.
  std::string endpoint_text = *endpoint;
  auto client = std::make_shared<const VolumeClient>(std::move(*endpoint), std::move(session));

  // Every client's blocking work runs on the process's executor; touching it here builds it in a
  // process that has none yet (a forked child gets its own).
  (void)common::Executor::shared();

  // Allocation happens only after the client exists; if it fails, the client is released with the
  // local shared_ptr.
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  auto* object = reinterpret_cast<PyVolumeNativeClient*>(self.get());
  // tp_alloc returns raw memory, not C++ objects, so each of the five members is constructed in
  // place; client_dealloc destroys the same five.
  new (&object->client) std::shared_ptr<const VolumeClient>(std::move(client));
  new (&object->lifetime) common::CancellationToken();
  new (&object->endpoint) std::string(std::move(endpoint_text));
  new (&object->token_refresher) std::shared_ptr<SharedPyObject>(std::move(refresher));
  new (&object->refresher_interrupt) std::shared_ptr<RefresherInterrupt>(std::move(refresher_interrupt));
  return self.release();
}

// Visits the refresher callable, which may refer back to this client, and the heap type, which
// instances of a heap type must visit.
int client_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* object = reinterpret_cast<PyVolumeNativeClient*>(self);
  if (object->token_refresher) Py_VISIT(object->token_refresher->get());
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int client_clear(PyObject* self) {
  auto* object = reinterpret_cast<PyVolumeNativeClient*>(self);
  // Only reached for unreachable objects, so no call is running on this client: dropping the
  // refresher's reference breaks a cycle through it even though the session still holds the cell.
  if (object->token_refresher) object->token_refresher->reset();
  object->token_refresher.reset();
  // Dropping the client without cancelling `lifetime` makes a later client_of report "not
  // initialized" rather than closed.
  object->client.reset();
  return 0;
}

void client_dealloc(PyObject* self) {
  // Untracked first so the collector never traverses an object whose members are being destroyed.
  PyObject_GC_UnTrack(self);
  auto* object = reinterpret_cast<PyVolumeNativeClient*>(self);
  object->client.~shared_ptr();
  object->lifetime.~CancellationToken();
  object->endpoint.~basic_string();
  object->token_refresher.~shared_ptr();
  object->refresher_interrupt.~shared_ptr();
  free_instance(self);
}

constexpr const char* kClientDoc =
    "VolumeNativeClient(endpoint, token, env_id=None, commit_author=None, extra_headers=None, "
    "vireo_server=None, token_refresher=None)\n--\n\n"
    "Connects a Python-facing client to the volume service at `endpoint`.\n\n"
    "All instances share one asynchronous runtime (the process-wide executor). `token_refresher`,\n"
    "when given, is called without arguments for a new bearer token (a str) whenever the\n"
    "service rejects a call as unauthenticated.";

// --- lifecycle --------------------------------------------------------------------------------

PyObject* client_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // close takes no arguments; the empty parameter list refuses any.
  if (!parse_fastcall("close", {}, args, nargs, kwnames, {})) return nullptr;
  auto* object = reinterpret_cast<PyVolumeNativeClient*>(self);
  object->lifetime.cancel();  // calls in flight on other threads end now
  // Moving the client out leaves object->client null, so a second close only cancels again and
  // client_of then reports the closed text because the token is cancelled.
  std::shared_ptr<const VolumeClient> client = std::move(object->client);
  {
    // Pooled connections close as the last handle goes; that may wait on the network.
    GilRelease released;
    // Calls still running hold their own shared_ptr from client_of, so the VolumeClient ends only
    // when the last of them finishes.
    client.reset();
  }
  Py_RETURN_NONE;
}

// Open means the lifetime token is not cancelled; an object emptied by client_clear still counts
// as open.
bool is_open(PyObject* self) { return !reinterpret_cast<PyVolumeNativeClient*>(self)->lifetime.is_cancelled(); }

// Shows the endpoint, never the token.
PyObject* client_repr(PyObject* self) {
  return endpoint_repr("VolumeNativeClient", reinterpret_cast<PyVolumeNativeClient*>(self)->endpoint, !is_open(self));
}

const PyMethodDef kLifecycleMethods[] = {
    fastcall_method("close", client_close,
                    "close($self)\n--\n\n"
                    "Close the client: calls in flight on other threads fail with RuntimeError, later\n"
                    "calls raise RuntimeError \"VolumeNativeClient is closed\", and pooled connections are\n"
                    "released once no call is running. Closing twice is harmless."),
    fastcall_method("__enter__", enter_method<is_open, kVolumeClientClosedText>, "__enter__($self)\n--\n\n"),
    fastcall_method("__exit__", exit_by_closing<client_close>,
                    "__exit__($self, exc_type, exc_value, traceback)\n--\n\nClose the client."),
};

std::vector<PyMethodDef>& method_table() {
  // Built once on first use; static storage keeps the table's address stable for as long as the
  // type refers to it.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> all;
    for (const PyMethodDef& def : volume_catalogue_methods()) all.push_back(def);
    for (const PyMethodDef& def : volume_upload_methods()) all.push_back(def);
    for (const PyMethodDef& def : volume_download_methods()) all.push_back(def);
    for (const PyMethodDef& def : kLifecycleMethods) all.push_back(def);
    // The all-zero entry marks the end of the table for CPython.
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  return table;
}

PyTypeObject* g_client_type = nullptr;

}  // namespace

PyTypeObject* volume_native_client_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(client_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(client_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(client_clear)},
      {Py_tp_doc, const_cast<char*>(kClientDoc)},
      {Py_tp_repr, reinterpret_cast<void*>(client_repr)},
      {Py_tp_methods, nullptr},  // filled below: the table is assembled from the method groups
      {0, nullptr},
  };
  // The methods slot is filled only while no type exists yet; later calls leave the slots
  // untouched.
  if (g_client_type == nullptr) slots[6].pfunc = method_table().data();
  // Py_TPFLAGS_HAVE_GC makes the traverse and clear slots take effect, which the refresher cycle
  // needs; Py_TPFLAGS_IMMUTABLETYPE forbids setting attributes on the type.
  static PyType_Spec spec = {
      "vireocompute._remote_call_native.VolumeNativeClient",
      sizeof(PyVolumeNativeClient),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  // once_heap_type receives the global so the type is created from the spec only when none exists
  // yet.
  return once_heap_type(g_client_type, spec);
}

}  // namespace vireo::python
