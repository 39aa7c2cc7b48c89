/*
 * Converts the RemoteCallClient constructor's Python arguments into a RemoteCallClientConfig, with
 * helpers for the metadata pairs and the requested permissions. Each converter returns nullopt
 * with a Python error set, and type errors are tagged with the parameter name through
 * argument_error. Both list converters share sequence_argument, which refuses str and takes a
 * list-or-tuple snapshot so items can be read with the fast-sequence macros. config_from_arguments
 * converts all twelve slots first and only then applies defaults and the cross-argument auth
 * rules.
 */
#include "python/remote_call_arguments.h"

#include <limits>

#include "python/args.h"
#include "python/py_ref.h"

namespace vireo::python {
namespace {

using remote_call_client::MetadataPairs;
using remote_call_client::RemoteCallClientConfig;

// A sequence that is not a str, as a fast sequence (list or tuple); null with the error set.
PyRef sequence_argument(PyObject* object, const char* name) {
  // A str is itself a sequence of characters, so it is refused explicitly before the general
  // sequence check.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    argument_error(name);
    return {};
  }
  if (!PySequence_Check(object)) {
    set_conversion_error(object, "Sequence");
    argument_error(name);
    return {};
  }
  // The snapshot is a list or tuple, which lets callers index items with the unchecked
  // fast-sequence macros.
  PyRef items = PyRef::steal(sequence_snapshot(object, "expected a sequence"));
  if (!items) argument_error(name);
  return items;
}

// Only a null slot (omitted) takes the fallback; an explicit None is passed on to arg_u64 like any
// other value.
std::optional<std::uint64_t> optional_u64(PyObject* object, const char* name, std::uint64_t fallback) {
  return object == nullptr ? std::optional(fallback) : arg_u64(object, name);
}

}  // namespace

std::optional<MetadataPairs> arg_metadata(PyObject* object, const char* name) {
  MetadataPairs pairs;
  // None and an omitted argument both give an empty list, not an error.
  if (is_none(object)) return pairs;
  PyRef items = sequence_argument(object, name);
  if (!items) return std::nullopt;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  pairs.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // Only real tuples are accepted; a two-element list such as ["k", "v"] fails here.
    if (!PyTuple_Check(item)) {
      set_conversion_error(item, "PyTuple");
      argument_error(name);
      return std::nullopt;
    }
    if (PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(item));
      argument_error(name);
      return std::nullopt;
    }
    auto key = arg_str(PyTuple_GET_ITEM(item, 0), name);
    if (!key) return std::nullopt;
    auto value = arg_str(PyTuple_GET_ITEM(item, 1), name);
    if (!value) return std::nullopt;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::optional<std::vector<std::int32_t>> arg_permissions(PyObject* object, const char* name) {
  std::vector<std::int32_t> permissions;
  if (is_none(object)) return permissions;
  PyRef items = sequence_argument(object, name);
  if (!items) return std::nullopt;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    auto value = arg_i64(PySequence_Fast_GET_ITEM(items.get(), i), name);
    if (!value) return std::nullopt;
    // Values are read as 64-bit and range-checked by hand; for example 2147483648 is one past the
    // int32 maximum and raises OverflowError.
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      argument_error(name);
      return std::nullopt;
    }
    permissions.push_back(static_cast<std::int32_t>(*value));
  }
  return permissions;
}

std::optional<RemoteCallClientConfig> config_from_arguments(std::span<PyObject* const> values) {
  // Every argument is converted (and its type checked) before any rule across arguments runs.
  auto endpoint = arg_str(values[0], "endpoint");
  if (!endpoint) return std::nullopt;
  auto metadata = arg_metadata(values[1], "metadata");
  if (!metadata) return std::nullopt;
  std::optional<bool> use_tls;
  // use_tls stays unset for None, so its default is derived from the endpoint later.
  if (!is_none(values[2])) {
    use_tls = arg_bool(values[2], "use_tls");
    if (!use_tls) return std::nullopt;
  }
  // Omitted poll delays fall back to 50 ms initial and 5000 ms maximum.
  auto initial_poll_delay_ms = optional_u64(values[3], "initial_poll_delay_ms", 50);
  if (!initial_poll_delay_ms) return std::nullopt;
  auto max_poll_delay_ms = optional_u64(values[4], "max_poll_delay_ms", 5000);
  if (!max_poll_delay_ms) return std::nullopt;
  std::optional<double> multiplier = 1.7;
  // Only omission keeps the 1.7 multiplier; an explicit None is handed to arg_f64.
  if (values[5] != nullptr) {
    multiplier = arg_f64(values[5], "poll_backoff_multiplier");
    if (!multiplier) return std::nullopt;
  }
  std::optional<std::uint64_t> max_message_size;
  if (!is_none(values[6])) {
    max_message_size = arg_u64(values[6], "max_message_size");
    if (!max_message_size) return std::nullopt;
  }
  std::optional<std::string> auth_endpoint;
  if (!is_none(values[7])) {
    auth_endpoint = arg_str(values[7], "auth_endpoint");
    if (!auth_endpoint) return std::nullopt;
  }
  std::optional<common::SecretString> exchange_token;
  if (!is_none(values[8])) {
    auto token = arg_str(values[8], "exchange_token");
    if (!token) return std::nullopt;
    exchange_token.emplace(std::move(*token));
  }
  auto permissions = arg_permissions(values[9], "requested_permissions");
  if (!permissions) return std::nullopt;
  std::optional<std::uint64_t> auth_rpc_timeout_ms;
  if (!is_none(values[10])) {
    auth_rpc_timeout_ms = arg_u64(values[10], "auth_rpc_timeout_ms");
    if (!auth_rpc_timeout_ms) return std::nullopt;
  }
  std::optional<std::uint64_t> auth_retry_interval_ms;
  if (!is_none(values[11])) {
    auth_retry_interval_ms = arg_u64(values[11], "auth_retry_interval_ms");
    if (!auth_retry_interval_ms) return std::nullopt;
  }

  RemoteCallClientConfig config;
  // use_tls is resolved before endpoint is moved from, since the default reads the endpoint
  // string.
  config.use_tls = use_tls.value_or(remote_call_client::default_use_tls(*endpoint));
  config.endpoint = std::move(*endpoint);
  config.metadata = std::move(*metadata);
  if (max_message_size) {
    // One max_message_size bounds both directions; without it the config keeps whatever its
    // default construction holds.
    config.max_decoding_message_size = static_cast<std::size_t>(*max_message_size);
    config.max_encoding_message_size = static_cast<std::size_t>(*max_message_size);
  }
  config.initial_poll_delay = remote_call_client::duration_from_ms(*initial_poll_delay_ms);
  config.max_poll_delay = remote_call_client::duration_from_ms(*max_poll_delay_ms);
  config.poll_backoff_multiplier = remote_call_client::clamp_poll_backoff_multiplier(*multiplier);
  auto service_auth = remote_call_client::service_auth_from_arguments(
      std::move(auth_endpoint), std::move(exchange_token), std::move(*permissions), auth_rpc_timeout_ms,
      auth_retry_interval_ms);
  // The auth rules are checked here, after every type check, and a violation becomes RuntimeError
  // carrying the returned message.
  if (!service_auth) {
    PyErr_SetString(PyExc_RuntimeError, service_auth.error().c_str());
    return std::nullopt;
  }
  config.service_auth = std::move(*service_auth);
  return config;
}

}  // namespace vireo::python
