// The catalogue methods of VolumeNativeClient: volumes, versions, refs, file listings and commit
// status. Each converts its arguments with the GIL held, runs one engine call through the
// blocking bridge and returns the result dictionaries of volume_result_dicts.h.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "python/args.h"
#include "python/call_timeout.h"
#include "python/method_def.h"
#include "python/volume_config.h"
#include "python/volume_method_support.h"
#include "python/volume_native_client.h"
#include "python/volume_result_dicts.h"

namespace vireo::python {
namespace {

using common::CancellationToken;
using volume_client::VolumeClient;

// Methods whose answer carries nothing for Python return None.
PyObject* none_result(const auto&) { return Py_NewRef(Py_None); }

// Converts name, the optional volume_type and the keyword-only timeout, then runs
// client.create_volume. Any conversion failure returns nullptr at once, with the Python error
// already set and no engine call made.
PyObject* create_volume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Each Param is a name, optionally kOptional, and a third true flag marking it keyword-only,
  // which matches the `*, timeout=None` of the docstrings. values holds one slot per Param, in the
  // same order.
  static constexpr Param kParams[] = {{"name"}, {"volume_type", Param::kOptional}, {"timeout", Param::kOptional, true}};
  PyObject* values[3];
  // parse_fastcall binds positional and keyword arguments to kParams; when it returns false it has
  // already set the Python error.
  if (!parse_fastcall("create_volume", kParams, args, nargs, kwnames, values)) return nullptr;
  // timeout is converted before the positional arguments, so when several arguments are bad, the
  // timeout's error is the one raised.
  auto timeout = arg_timeout(values[2]);
  if (!timeout) return nullptr;
  auto name = arg_str(values[0], "name");
  if (!name) return nullptr;
  // volume_type goes through parse_volume_kind: None gives the unspecified kind, and "source_code"
  // is the only text accepted.
  auto kind = parse_volume_kind(values[1], "volume_type");
  if (!kind) return nullptr;
  // run_volume_call is given self and the timeout, and hands the lambda a client and a
  // cancellation token. The lambda captures the converted values by reference, and its response
  // goes to create_volume_response_to_dict.
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        return client.create_volume(*name, *kind, token);
      },
      create_volume_response_to_dict);
}

// Deletes the named volume. The answer carries nothing for Python, so the method returns None.
PyObject* delete_volume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"name"}, {"timeout", Param::kOptional, true}};
  PyObject* values[2];
  if (!parse_fastcall("delete_volume", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[1]);
  if (!timeout) return nullptr;
  auto name = arg_str(values[0], "name");
  if (!name) return nullptr;
  // none_result is a function template (its parameter is auto), so it cannot be passed as a value.
  // The generic lambda instantiates it for whatever response type the call yields.
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) { return client.delete_volume(*name, token); },
      [](const auto& response) { return none_result(response); });
}

// Reads one volume. version_id and ref_name each stay an inner nullopt when None, and both are
// forwarded to the client as given.
PyObject* get_volume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"name"}, {"version_id", Param::kOptional}, {"ref_name", Param::kOptional}, {"timeout", Param::kOptional, true}};
  PyObject* values[4];
  if (!parse_fastcall("get_volume", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[3]);
  if (!timeout) return nullptr;
  auto name = arg_str(values[0], "name");
  if (!name) return nullptr;
  // optional_u64 returns a nested optional: the outer one is empty only on a conversion error, and
  // the inner one is empty for None.
  auto version_id = optional_u64(values[1], "version_id");
  if (!version_id) return nullptr;
  auto ref_name = optional_str(values[2], "ref_name");
  if (!ref_name) return nullptr;
  // The converter get_volume_response_to_dict builds the returned dict from the client's response.
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        return client.get_volume(*name, *version_id, *ref_name, token);
      },
      get_volume_response_to_dict);
}

// Lists volumes with every filter optional; each None reaches the client as an empty inner
// optional.
PyObject* list_volumes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"limit", Param::kOptional},
                                      {"cursor", Param::kOptional},
                                      {"name_prefix", Param::kOptional},
                                      {"volume_kind", Param::kOptional}, {"timeout", Param::kOptional, true}};
  PyObject* values[5];
  if (!parse_fastcall("list_volumes", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[4]);
  if (!timeout) return nullptr;
  auto limit = optional_i32(values[0], "limit");
  if (!limit) return nullptr;
  auto cursor = optional_str(values[1], "cursor");
  if (!cursor) return nullptr;
  auto name_prefix = optional_str(values[2], "name_prefix");
  if (!name_prefix) return nullptr;
  // volume_kind is read as an int here, not as the text that parse_volume_kind accepts for
  // create_volume.
  auto volume_kind = optional_i32(values[3], "volume_kind");
  if (!volume_kind) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        // Arguments go to the client in Python's parameter order: limit, cursor, name_prefix,
        // volume_kind.
        return client.list_volumes(*limit, *cursor, *name_prefix, *volume_kind, token);
      },
      list_volumes_response_to_dict);
}

// Lists the versions of one volume: name is required, while paging and ref_name are optional.
PyObject* list_volume_versions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {
      {"name"}, {"limit", Param::kOptional}, {"cursor", Param::kOptional}, {"ref_name", Param::kOptional}, {"timeout", Param::kOptional, true}};
  PyObject* values[5];
  if (!parse_fastcall("list_volume_versions", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[4]);
  if (!timeout) return nullptr;
  auto name = arg_str(values[0], "name");
  if (!name) return nullptr;
  // limit goes through optional_i32, so it is a signed 32-bit count, whereas version ids are
  // unsigned 64-bit.
  auto limit = optional_i32(values[1], "limit");
  if (!limit) return nullptr;
  auto cursor = optional_str(values[2], "cursor");
  if (!cursor) return nullptr;
  auto ref_name = optional_str(values[3], "ref_name");
  if (!ref_name) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        return client.list_volume_versions(*name, *limit, *cursor, *ref_name, token);
      },
      list_versions_response_to_dict);
}

// Creates ref `name` on `volume` at `from_version_id`. All three are required, so arg_u64 rather
// than optional_u64 converts the version id.
PyObject* create_ref(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"volume"}, {"name"}, {"from_version_id"}, {"timeout", Param::kOptional, true}};
  PyObject* values[4];
  if (!parse_fastcall("create_ref", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[3]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto name = arg_str(values[1], "name");
  if (!name) return nullptr;
  auto from_version_id = arg_u64(values[2], "from_version_id");
  if (!from_version_id) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        return client.create_ref(*volume, *name, *from_version_id, token);
      },
      create_ref_response_to_dict);
}

// Drops the ref only. As with delete_volume, the response is discarded and None is returned.
PyObject* delete_ref(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"volume"}, {"name"}, {"timeout", Param::kOptional, true}};
  PyObject* values[3];
  if (!parse_fastcall("delete_ref", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[2]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto name = arg_str(values[1], "name");
  if (!name) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        return client.delete_ref(*volume, *name, token);
      },
      [](const auto& response) { return none_result(response); });
}

// Lists all refs of a volume. Unlike the other methods, its converter builds a list, not a dict.
PyObject* list_refs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"volume"}, {"timeout", Param::kOptional, true}};
  PyObject* values[2];
  if (!parse_fastcall("list_refs", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[1]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) { return client.list_refs(*volume, token); },
      list_refs_response_to_list);
}

// Lists files with six optional filters. Each conversion failure stops before the next one, so
// only the first bad argument is reported.
PyObject* list_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"volume"},
                                      {"path", Param::kOptional},
                                      {"version_id", Param::kOptional},
                                      {"ref_name", Param::kOptional},
                                      {"limit", Param::kOptional},
                                      {"cursor", Param::kOptional}, {"timeout", Param::kOptional, true}};
  PyObject* values[7];
  if (!parse_fastcall("list_files", kParams, args, nargs, kwnames, values)) return nullptr;
  // The timeout sits in the last slot, values[6], because it is the last Param.
  auto timeout = arg_timeout(values[6]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto path = optional_str(values[1], "path");
  if (!path) return nullptr;
  auto version_id = optional_u64(values[2], "version_id");
  if (!version_id) return nullptr;
  auto ref_name = optional_str(values[3], "ref_name");
  if (!ref_name) return nullptr;
  auto limit = optional_i32(values[4], "limit");
  if (!limit) return nullptr;
  auto cursor = optional_str(values[5], "cursor");
  if (!cursor) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        // All six filters pass through as inner optionals, so the client sees None as nullopt.
        return client.list_files(*volume, *path, *version_id, *ref_name, *limit, *cursor, token);
      },
      list_files_response_to_dict);
}

// Asks for the status of one commit of `volume`. commit_id is taken as text (arg_str), not as a
// number like the version ids, and the reply becomes a dict.
PyObject* get_commit_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"volume"}, {"commit_id"}, {"timeout", Param::kOptional, true}};
  PyObject* values[3];
  if (!parse_fastcall("get_commit_status", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[2]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto commit_id = arg_str(values[1], "commit_id");
  if (!commit_id) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        return client.get_commit_status(*volume, *commit_id, token);
      },
      commit_status_response_to_dict);
}


// Each docstring opens with `name($self, ...)\n--\n\n`, the form CPython exposes as
// __text_signature__ so that inspect.signature shows the parameters. These signatures must be kept
// in step with kParams.
const PyMethodDef kMethods[] = {
    fastcall_method("create_volume", create_volume, "create_volume($self, name, volume_type=None, *, timeout=None)\n--\n\n"),
    fastcall_method("delete_volume", delete_volume, "delete_volume($self, name, *, timeout=None)\n--\n\n"),
    fastcall_method("get_volume", get_volume, "get_volume($self, name, version_id=None, ref_name=None, *, timeout=None)\n--\n\n"),
    fastcall_method("list_volumes", list_volumes, "list_volumes($self, limit=None, cursor=None, name_prefix=None, volume_kind=None, *, timeout=None)\n--\n\n"),
    fastcall_method("list_volume_versions", list_volume_versions, "list_volume_versions($self, name, limit=None, cursor=None, ref_name=None, *, timeout=None)\n--\n\n"),
    fastcall_method("create_ref", create_ref, "create_ref($self, volume, name, from_version_id, *, timeout=None)\n--\n\nFork: create `name` at `from_version_id`."),
    fastcall_method("list_refs", list_refs, "list_refs($self, volume, *, timeout=None)\n--\n\nList all refs (forks) of `volume`."),
    fastcall_method("delete_ref", delete_ref, "delete_ref($self, volume, name, *, timeout=None)\n--\n\nDelete the ref `name`. Versions stay; only the pointer is dropped."),
    fastcall_method("list_files", list_files, "list_files($self, volume, path=None, version_id=None, ref_name=None, limit=None, cursor=None, *, timeout=None)\n--\n\n"),
    fastcall_method("get_commit_status", get_commit_status, "get_commit_status($self, volume, commit_id, *, timeout=None)\n--\n\n"),
};

}  // namespace

// The span views a namespace-scope array, so it stays valid for the life of the process.
std::span<const PyMethodDef> volume_catalogue_methods() { return kMethods; }

}  // namespace vireo::python
