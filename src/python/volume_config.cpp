/*
 * Turns the volume methods' Python configuration arguments into engine config structs before any
 * I/O. Upload and resolve dicts are walked over a snapshot of their items, and each key is matched
 * to a fixed field. Download dicts are only probed for their two known keys. Every number passes
 * through config_u64, and a failed parse drops the partly filled struct.
 */
#include "python/volume_config.h"

#include <cstdint>
#include <string>

#include "python/args.h"
#include "python/py_ref.h"
#include "python/quoted_literal.h"

namespace vireo::python {
namespace {

using volume_client::DownloadConfig;
using volume_client::UploadConfig;

// Converts one configuration value to an unsigned 64-bit int. A TypeError is rewritten to name
// the parameter and the key, and so is an OverflowError, as for plain arguments.
std::optional<std::uint64_t> config_u64(PyObject* value, const char* parameter, const char* key) {
  // PyNumber_Index accepts ints and objects with __index__, but rejects floats and str with a
  // TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  unsigned long long converted = 0;
  if (index) {
    converted = PyLong_AsUnsignedLongLong(index.get());
    // -1 cast to unsigned is also the legal value 2**64-1, so failure is marked only by an error
    // set alongside it. Negative and larger ints raise OverflowError here.
    if (!(converted == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return static_cast<std::uint64_t>(converted);
    }
  }
  // The label is cut to sit inside argument_error's quotes: parameter "config" and key
  // "chunk_size" give the prefix "argument 'config': key 'chunk_size'".
  std::string label = std::string(parameter) + "': key '" + key;
  argument_error(label.c_str());
  return std::nullopt;
}

// PyDict_Check also accepts dict subclasses. Anything else gets the conversion error naming
// PyDict, followed by the parameter's prefix.
bool require_dict(PyObject* config, const char* parameter) {
  if (PyDict_Check(config)) return true;
  set_conversion_error(config, "PyDict");
  return argument_error(parameter);
}

// Pairs a key name with a pointer to the UploadConfig member it sets, so one loop serves all eight
// keys.
struct UploadField {
  const char* key;
  std::uint64_t UploadConfig::*field;
};

constexpr UploadField kUploadFields[] = {
    {"chunk_size", &UploadConfig::chunk_size},
    {"max_pack_bytes", &UploadConfig::max_pack_bytes},
    {"file_concurrency", &UploadConfig::file_concurrency},
    {"chunk_concurrency", &UploadConfig::chunk_concurrency},
    {"batch_size", &UploadConfig::batch_size},
    {"max_chunk_retries", &UploadConfig::max_chunk_retries},
    {"max_rate_limit_retries", &UploadConfig::max_rate_limit_retries},
    {"max_commit_retries", &UploadConfig::max_commit_retries},
};

// Linear scan with an exact ASCII comparison; returns nullptr for a key that is not in the table.
const UploadField* find_upload_field(PyObject* key) {
  for (const UploadField& field : kUploadFields) {
    if (PyUnicode_CompareWithASCIIString(key, field.key) == 0) return &field;
  }
  return nullptr;
}

// Calls `visit(key, value)` for every item of `dict`, from a snapshot of its items: converting a
// value may run Python code (__index__) that changes the dict under the loop. Stops at the first
// item `visit` refuses (returns false, with the Python error set) and returns false then.
template <typename Visit>
bool visit_dict_items(PyObject* dict, Visit&& visit) {
  // The snapshot list owns references to each (key, value) tuple, so the borrowed pointers below
  // stay alive even if __index__ empties the dict.
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    if (!visit(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))) return false;
  }
  return true;
}

}  // namespace

std::optional<UploadConfig> parse_upload_config(PyObject* config, const char* parameter) {
  UploadConfig parsed;
  if (is_none(config)) return parsed;
  if (!require_dict(config, parameter)) return std::nullopt;
  const bool parsed_all = visit_dict_items(config, [&](PyObject* key, PyObject* value) {
    // A str that cannot be encoded (lone surrogates) cannot name a key either.
    bool text_key = PyUnicode_Check(key) && PyUnicode_AsUTF8AndSize(key, nullptr) != nullptr;
    // A non-str key sets no error, while an unencodable one does. PyErr_Clear drops the latter, so
    // the ValueError replaces it in either case.
    if (!text_key) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "upload config keys must be strings");
      return false;
    }
    const UploadField* field = find_upload_field(key);
    if (field == nullptr) {
      std::string message = "unknown upload config key " + quoted_literal(key);
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return false;
    }
    auto number = config_u64(value, parameter, field->key);
    if (!number) return false;
    parsed.*(field->field) = *number;
    return true;
  });
  if (!parsed_all) return std::nullopt;
  return parsed;
}

std::optional<DownloadConfig> parse_download_config(PyObject* config, const char* parameter) {
  DownloadConfig parsed;
  if (is_none(config)) return parsed;
  if (!require_dict(config, parameter)) return std::nullopt;
  struct DownloadField {
    const char* key;
    std::size_t DownloadConfig::*field;
  };
  static constexpr DownloadField kFields[] = {
      {"chunk_concurrency", &DownloadConfig::chunk_concurrency},
      {"max_chunk_retries", &DownloadConfig::max_chunk_retries},
  };
  // Only these two keys are looked up, each by name, so any other key in the dict is never seen.
  for (const DownloadField& field : kFields) {
    PyObject* value = nullptr;
    // PyDict_GetItemStringRef returns -1 with an error set, 0 when the key is absent, and 1 with a
    // new reference, which `owned` takes over.
    int found = PyDict_GetItemStringRef(config, field.key, &value);
    if (found < 0) return std::nullopt;
    if (found == 0) continue;
    PyRef owned = PyRef::steal(value);
    auto number = config_u64(owned.get(), parameter, field.key);
    if (!number) return std::nullopt;
    parsed.*(field.field) = static_cast<std::size_t>(*number);
  }
  return parsed;
}

std::optional<::vireo::volume::v2::VolumeKind> parse_volume_kind(PyObject* text, const char* parameter) {
  if (is_none(text)) return ::vireo::volume::v2::VOLUME_KIND_UNSPECIFIED;
  // Converted like every str parameter: a non-str, or a str that cannot be encoded, is the
  // parameter's TypeError or UnicodeEncodeError.
  if (!arg_str(text, parameter)) return std::nullopt;
  // arg_str's string serves only as a check. The match is made on the original object, and only
  // exactly "source_code" is accepted.
  if (PyUnicode_CompareWithASCIIString(text, "source_code") == 0) {
    return ::vireo::volume::v2::VOLUME_KIND_SOURCE_CODE;
  }
  std::string message = "unknown volume_type " + quoted_literal(text);
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

std::optional<volume_upload::ResolveConfig> parse_resolve_config(PyObject* config, const char* parameter) {
  volume_upload::ResolveConfig parsed;
  if (is_none(config)) return parsed;
  if (!require_dict(config, parameter)) return std::nullopt;
  const bool parsed_all = visit_dict_items(config, [&](PyObject* key, PyObject* value) {
    auto name = arg_str(key, parameter);
    if (!name) return false;
    if (*name == "upload") {
      // The nested value must be a real dict, because parse_upload_config on its own would take
      // None as all defaults.
      if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "upload config must be a dict");
        return false;
      }
      auto upload = parse_upload_config(value, parameter);
      if (!upload) return false;
      parsed.upload = *upload;
      return true;
    }
    std::uint64_t volume_upload::ResolveConfig::*field = nullptr;
    if (*name == "timeout_ms") field = &volume_upload::ResolveConfig::timeout_ms;
    if (*name == "poll_interval_ms") field = &volume_upload::ResolveConfig::poll_interval_ms;
    if (*name == "pending_replay_ms") field = &volume_upload::ResolveConfig::pending_replay_ms;
    if (field == nullptr) {
      // quoted_literal is given the original key object, not the converted std::string.
      std::string message = "unknown resolve config key " + quoted_literal(key);
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return false;
    }
    auto converted = config_u64(value, parameter, name->c_str());
    if (!converted) return false;
    parsed.*field = *converted;
    return true;
  });
  if (!parsed_all) return std::nullopt;
  return parsed;
}

}  // namespace vireo::python
