// The content methods of VolumeNativeClient that identify, stage and commit files. Each converts
// its arguments with the GIL held (upload sources through volume_upload_sources.h), runs the
// engine through the blocking bridge with the GIL released — Ctrl-C cancels it — and returns a
// handle or the result dictionaries. The keyword-only `progress` callable of the transferring
// methods is called on the calling thread with the files and bytes done, their totals and the
// objects skipped (progress_bridge.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "local_sync/upload_directory.h"
#include "python/args.h"
#include "python/call_timeout.h"
#include "python/method_def.h"
#include "python/progress_bridge.h"
#include "python/py_ref.h"
#include "python/volume_config.h"
#include "python/volume_method_support.h"
#include "python/volume_native_client.h"
#include "python/volume_prepared_files.h"
#include "python/volume_result_dicts.h"
#include "python/volume_staged_files.h"
#include "python/volume_upload_sources.h"
#include "volume_client/signed_request.h"
#include "volume_upload/commit.h"
#include "volume_upload/prepare_files.h"
#include "volume_upload/prepared_resolution.h"
#include "volume_upload/upload_files.h"

namespace vireo::python {
namespace {

using common::CancellationToken;
using volume_client::VolumeClient;
using volume_upload::PathRemove;
using volume_upload::UploadedFile;

// An optional str argument as the engine takes it.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  // The view borrows the string inside `text`, so it is valid only while that optional lives;
  // every caller here passes a local that outlives the blocking engine call.
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// An int argument that defaults to `fallback` when omitted.
std::optional<std::uint64_t> u64_or(PyObject* object, const char* name, std::uint64_t fallback) {
  // A null slot means the argument was not passed at all; an explicit None is not a null slot and
  // goes on to arg_u64. For example, an omitted max_commit_retries yields 3 for the callers below.
  if (object == nullptr) return fallback;
  return arg_u64(object, name);
}

// `paths`: an iterable of (str path, bool recursive) pairs; None (when allowed) gives none.
std::optional<std::vector<PathRemove>> parse_removes(PyObject* object, const char* name) {
  // None yields an empty list rather than nullopt, so staged_intent treats removes=None as
  // removing nothing; remove_files refuses None itself before calling here.
  std::vector<PathRemove> removes;
  if (is_none(object)) return removes;
  // The snapshot fixes the items before the loop; if `object` cannot be iterated, argument_error
  // rewrites the pending error so that it names the parameter.
  PyRef items = PyRef::steal(sequence_snapshot(object, "expected an iterable of (path, recursive) pairs"));
  if (!items) {
    argument_error(name);
    return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyRef pair = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    // PyTuple_Check accepts tuples and their subclasses but no other sequence, so a list such as
    // ["a", True] at index 1 fails with "item 1 must be a (path, recursive) tuple, got 'list'".
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      PyErr_Format(PyExc_TypeError, "argument '%s': item %zd must be a (path, recursive) tuple, got '%s'", name, i,
                   Py_TYPE(pair.get())->tp_name);
      return std::nullopt;
    }
    // Errors from the tuple's elements name the parameter, not the item index; the first bad
    // element stops parsing with its error set.
    auto path = arg_str(PyTuple_GET_ITEM(pair.get(), 0), name);
    if (!path) return std::nullopt;
    auto recursive = arg_bool(PyTuple_GET_ITEM(pair.get(), 1), name);
    if (!recursive) return std::nullopt;
    // Pairs keep the input order, and duplicates are not merged.
    removes.push_back({std::move(*path), *recursive});
  }
  return removes;
}

// Converts each commit status to a dict in order, giving an empty list for no statuses; if any
// conversion or append fails, the partly built list is released by its PyRef and null is returned.
PyObject* statuses_to_list(const std::vector<volume::v2::CommitStatus>& statuses) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& status : statuses) {
    PyRef dict = PyRef::steal(commit_status_to_dict(status));
    if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

// Shared result converter for the three staging methods: the engine's staged files, taken by
// value, are moved into a new StagedFiles handle.
PyObject* staged_result(std::vector<UploadedFile> files) { return new_staged_files(std::move(files)); }

// Arguments are checked in a fixed order: the parameter table, then timeout and progress, then
// volume, source, config and ref_name. The first bad one is therefore the one reported, and each
// failing step returns null with its error already set.
PyObject* upload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The third field marks keyword-only parameters, matching the `*` in the docstring signature;
  // values[] follows this order, so progress is values[4] and timeout is values[5].
  static constexpr Param kParams[] = {
      {"volume"}, {"source"}, {"config", Param::kOptional}, {"ref_name", Param::kOptional},
      {"progress", Param::kOptional, true}, {"timeout", Param::kOptional, true}};
  PyObject* values[6];
  if (!parse_fastcall("upload", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[5]);
  if (!timeout) return nullptr;
  if (!check_progress_argument(values[4])) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  // A directory is kept as its path and walked later, inside the engine call; an explicit list is
  // converted now, and local paths in it are opened and measured here so that a missing file fails
  // before any request.
  auto source = parse_local_upload_source(values[1]);
  if (!source) return nullptr;
  auto config = parse_upload_config(values[2], "config");
  if (!config) return nullptr;
  auto ref_name = optional_str(values[3], "ref_name");
  if (!ref_name) return nullptr;
  // These are the counters the engine updates through &progress and the bridge reports to the
  // `progress` callable; as a local, the object lives until the blocking call returns.
  common::TransferProgress progress;
  // The engine lambda captures the parsed locals by reference, which holds because the call blocks
  // until the engine finishes; the second lambda turns its result into Python objects.
  return run_volume_call_with_progress(
      self, values[4], progress, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token)
          -> volume_client::Result<std::vector<volume::v2::CommitStatus>> {
        // The two engines take the same arguments in a different order: upload_directory takes
        // config before the ref, and upload_files takes the ref before config. std::get<1> selects
        // the file-list alternative.
        if (auto* directory = std::get_if<std::string>(&source->source)) {
          return local_sync::upload_directory(client, *volume, *directory, *config, view_of(*ref_name), token,
                                              &progress);
        }
        return volume_upload::upload_files(client, *volume, std::get<1>(source->source), view_of(*ref_name), *config,
                                           token, &progress);
      },
      [](const std::vector<volume::v2::CommitStatus>& statuses) { return statuses_to_list(statuses); });
}

// Argument handling matches upload without ref_name, but the engine only stages, so the result is
// a StagedFiles handle rather than commit statuses.
PyObject* stage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {
      {"volume"}, {"source"}, {"config", Param::kOptional}, {"progress", Param::kOptional, true}, {"timeout", Param::kOptional, true}};
  PyObject* values[5];
  if (!parse_fastcall("stage", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[4]);
  if (!timeout) return nullptr;
  if (!check_progress_argument(values[3])) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto source = parse_local_upload_source(values[1]);
  if (!source) return nullptr;
  auto config = parse_upload_config(values[2], "config");
  if (!config) return nullptr;
  common::TransferProgress progress;
  return run_volume_call_with_progress(
      self, values[3], progress, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) -> volume_client::Result<std::vector<UploadedFile>> {
        // into_files consumes the source: a file list is moved out as it is, while a directory is
        // collected into files here, inside the engine call and under the same cancellation token.
        auto files = std::move(*source).into_files(token);
        if (!files) return std::unexpected(std::move(files.error()));
        return volume_upload::stage_files(client, *volume, *files, *config, token, &progress);
      },
      staged_result);
}

// Unlike stage, config is parsed before source, because the reading client's concurrency comes
// from config and the remote files must be built with that client's transport.
PyObject* stage_remote(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {
      {"volume"}, {"source"}, {"config", Param::kOptional}, {"progress", Param::kOptional, true}, {"timeout", Param::kOptional, true}};
  PyObject* values[5];
  if (!parse_fastcall("stage_remote", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[4]);
  if (!timeout) return nullptr;
  if (!check_progress_argument(values[3])) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto config = parse_upload_config(values[2], "config");
  if (!config) return nullptr;
  // A null client ends the call here with the error already set; the shared_ptr keeps the client
  // alive while its transport is cloned.
  std::shared_ptr<const VolumeClient> client = client_of(self);
  if (!client) return nullptr;
  // Remote reads go through a copy whose transport admits chunk_concurrency signed requests.
  auto reader = std::make_shared<const VolumeClient>(client->clone_with_transport(
      volume_client::with_signed_url_concurrency(client->transport(), static_cast<std::size_t>(config->chunk_concurrency))));
  // Each RemoteUrlSource is built with `reader`'s transport, so that is the transport its ranged
  // reads go through.
  auto files = parse_remote_upload_files(values[1], reader->transport());
  if (!files) return nullptr;
  common::TransferProgress progress;
  return run_volume_call_with_progress(
      self, values[3], progress, *timeout,
      [&](const VolumeClient&, const CancellationToken& token) {
        return volume_upload::stage_files(*reader, *volume, *files, *config, token, &progress);
      },
      staged_result);
}

// Commits a StagedFiles handle with no removals; only the timeout is keyword-only, and this method
// takes no progress callable.
PyObject* commit_staged(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"volume"},
                                      {"staged"},
                                      {"commit_id", Param::kOptional},
                                      {"max_commit_retries", Param::kOptional},
                                      {"ref_name", Param::kOptional}, {"timeout", Param::kOptional, true}};
  PyObject* values[6];
  if (!parse_fastcall("commit_staged", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[5]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  // The staged file list is read out of the handle here, while the GIL is held; the engine lambda
  // uses only this local.
  auto files = staged_files_copy(values[1], "staged");
  if (!files) return nullptr;
  auto commit_id = optional_str(values[2], "commit_id");
  if (!commit_id) return nullptr;
  // When omitted, max_commit_retries defaults to 3, matching the docstring signature.
  auto retries = u64_or(values[3], "max_commit_retries", 3);
  if (!retries) return nullptr;
  auto ref_name = optional_str(values[4], "ref_name");
  if (!ref_name) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        // The empty braces pass no removals alongside the staged files; commit_id goes through as
        // an optional string rather than a view.
        return volume_upload::commit_path_deltas(client, *volume, *files, {}, *commit_id, view_of(*ref_name), *retries,
                                                 token);
      },
      [](const volume::v2::CommitStatus& status) { return commit_status_to_dict(status); });
}

// Commits removals only: each (path, recursive) pair names one path to remove.
PyObject* remove_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {
      {"volume"}, {"paths"}, {"max_commit_retries", Param::kOptional}, {"ref_name", Param::kOptional}, {"timeout", Param::kOptional, true}};
  PyObject* values[5];
  if (!parse_fastcall("remove_files", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[4]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  // This check is needed because parse_removes accepts None as an empty list, which would
  // otherwise let a call with nothing to remove through.
  if (values[1] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "argument 'paths': expected an iterable of (path, recursive) pairs");
    return nullptr;
  }
  auto removes = parse_removes(values[1], "paths");
  if (!removes) return nullptr;
  auto retries = u64_or(values[2], "max_commit_retries", 3);
  if (!retries) return nullptr;
  auto ref_name = optional_str(values[3], "ref_name");
  if (!ref_name) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        return volume_upload::remove_files(client, *volume, *removes, *retries, view_of(*ref_name), token);
      },
      [](const volume::v2::CommitStatus& status) { return commit_status_to_dict(status); });
}

PyObject* staged_intent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"volume"},
                                      {"staged"},
                                      {"ref_name", Param::kOptional},
                                      {"removes", Param::kOptional},
                                      {"volume_type", Param::kOptional}, {"timeout", Param::kOptional, true}};
  PyObject* values[6];
  if (!parse_fastcall("staged_intent", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[5]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto files = staged_files_copy(values[1], "staged");
  if (!files) return nullptr;
  auto ref_name = optional_str(values[2], "ref_name");
  if (!ref_name) return nullptr;
  // An omitted or None removes gives an empty removal list here (see parse_removes), unlike
  // remove_files.
  auto removes = parse_removes(values[3], "removes");
  if (!removes) return nullptr;
  // volume_type is optional here, whereas resolve_prepared_files takes the kind as a required
  // positional argument.
  auto kind = parse_volume_kind(values[4], "volume_type");
  if (!kind) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) -> volume_client::Result<std::string> {
        // build_path_intent receives the volume reference the client builds from the name, not the
        // name itself; the message is serialized inside the engine call, so only a string crosses
        // back.
        auto intent = volume_upload::build_path_intent(client, client.volume_ref(*volume), *files, *removes,
                                                       view_of(*ref_name), *kind, token);
        if (!intent) return std::unexpected(std::move(intent.error()));
        return intent->SerializeAsString();
      },
      [](const std::string& bytes) {
        // PyBytes_FromStringAndSize copies the serialized message, so the returned bytes do not
        // depend on the engine's string.
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
      });
}

// Takes no volume and ignores the client: it turns the source into files, identifies them locally
// and returns a prepared-files handle.
PyObject* prepare_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"source"}, {"ref_name", Param::kOptional}, {"timeout", Param::kOptional, true}};
  PyObject* values[3];
  if (!parse_fastcall("prepare_files", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[2]);
  if (!timeout) return nullptr;
  auto source = parse_local_upload_source(values[0]);
  if (!source) return nullptr;
  auto ref_name = optional_str(values[1], "ref_name");
  if (!ref_name) return nullptr;
  return run_volume_call(
      self, *timeout,
      [&](const VolumeClient&, const CancellationToken& token) -> volume_client::Result<volume_upload::PreparedFiles> {
        auto files = std::move(*source).into_files(token);
        if (!files) return std::unexpected(std::move(files.error()));
        // Builds the same optional view that view_of would, pointing into ref_name, which outlives
        // the call.
        std::optional<std::string_view> ref;
        if (*ref_name) ref = **ref_name;
        return volume_upload::prepare_files(*files, ref, token);
      },
      [](volume_upload::PreparedFiles prepared) { return new_prepared_files(std::move(prepared)); });
}

// Stages what prepare_files identified; its arguments are checked in the same order as stage, with
// `prepared` in place of `source`.
PyObject* stage_prepared_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {
      {"volume"}, {"prepared"}, {"config", Param::kOptional}, {"progress", Param::kOptional, true}, {"timeout", Param::kOptional, true}};
  PyObject* values[5];
  if (!parse_fastcall("stage_prepared_files", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[4]);
  if (!timeout) return nullptr;
  if (!check_progress_argument(values[3])) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  // The prepared data is read out of the handle here, while the GIL is held, before the engine
  // runs.
  auto prepared = prepared_files_copy(values[1], "prepared");
  if (!prepared) return nullptr;
  auto config = parse_upload_config(values[2], "config");
  if (!config) return nullptr;
  common::TransferProgress progress;
  return run_volume_call_with_progress(
      self, values[3], progress, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        return volume_upload::stage_prepared_files(client, *volume, *prepared, *config, token, &progress);
      },
      staged_result);
}

PyObject* resolve_prepared_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"volume"},
                                      {"volume_kind"},
                                      {"prepared"},
                                      {"config", Param::kOptional},
                                      {"progress", Param::kOptional, true}, {"timeout", Param::kOptional, true}};
  PyObject* values[6];
  if (!parse_fastcall("resolve_prepared_files", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[5]);
  if (!timeout) return nullptr;
  if (!check_progress_argument(values[4])) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto kind = parse_volume_kind(values[1], "volume_kind");
  if (!kind) return nullptr;
  auto prepared = prepared_files_copy(values[2], "prepared");
  if (!prepared) return nullptr;
  // Uses parse_resolve_config, not the upload config parser that the staging methods use.
  auto config = parse_resolve_config(values[3], "config");
  if (!config) return nullptr;
  common::TransferProgress progress;
  return run_volume_call_with_progress(
      self, values[4], progress, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        // The engine result is a VersionInfo, which version_info_to_dict converts, rather than
        // commit statuses.
        return volume_upload::resolve_prepared_files(client, *volume, *kind, *prepared, *config, token, &progress);
      },
      [](const volume::v2::VersionInfo& version) { return version_info_to_dict(version); });
}

// Each docstring starts with a signature line followed by "--" and a blank line, the CPython
// convention from which __text_signature__ is read; keep it in step with the kParams tables above.
const PyMethodDef kMethods[] = {
    fastcall_method("upload", upload,
     "upload($self, volume, source, config=None, ref_name=None, *, progress=None, timeout=None)\n--\n\n"
     "Upload bytes, files, or a directory tree to `volume`.\n\n"
     "`source` is one of:\n"
     "- a str or path pointing at a local directory: walk it and upload every file;\n"
     "- a list of (remote path, content) pairs whose content is bytes, str or path:\n"
     "  explicit files.\n\n"
     "`progress`, when given, is called on the calling thread about ten times a\n"
     "second and once at the end with a dict of ints that only grow:\n"
     "files_done, files_total, bytes_done, bytes_total, objects_skipped\n"
     "(objects the service already held, not transferred). An exception it\n"
     "raises cancels the operation (nothing committed) and propagates."),
    fastcall_method("stage", stage,
     "stage($self, volume, source, config=None, *, progress=None, timeout=None)\n--\n\n"
     "Upload bytes like `upload`, but stage only: nothing is committed.\n"
     "Returns a `StagedFiles` handle; accumulate handles with\n"
     "`StagedFiles.extend`, then land one commit with `commit_staged`.\n"
     "`progress` as for `upload`."),
    fastcall_method("stage_remote", stage_remote,
     "stage_remote($self, volume, source, config=None, *, progress=None, timeout=None)\n--\n\n"
     "Stage files by reading ranged bytes from signed remote URLs."),
    fastcall_method("commit_staged", commit_staged,
     "commit_staged($self, volume, staged, commit_id=None, max_commit_retries=3, ref_name=None, *, timeout=None)\n--\n\n"
     "Commit previously staged files as one atomic version. Retries on\n"
     "rebase up to `max_commit_retries`. The handle stays usable, so a\n"
     "failed commit can be retried.\n\n"
     "A supplied `commit_id` (e.g. a function revision id) is an\n"
     "idempotency key: the commit publishes over the current tip, and a\n"
     "duplicate submission returns the original committed status."),
    fastcall_method("remove_files", remove_files,
     "remove_files($self, volume, paths, max_commit_retries=3, ref_name=None, *, timeout=None)\n--\n\n"
     "Remove `paths` from `volume`. `paths` items are `(path, recursive)`."),
    fastcall_method("staged_intent", staged_intent,
     "staged_intent($self, volume, staged, ref_name=None, removes=None, volume_type=None, *, timeout=None)\n--\n\n"
     "Build a serialized commit intent for staged files."),
    fastcall_method("prepare_files", prepare_files,
     "prepare_files($self, source, ref_name=None, *, timeout=None)\n--\n\n"
     "Identify files without making an RPC or uploading an object."),
    fastcall_method("stage_prepared_files", stage_prepared_files,
     "stage_prepared_files($self, volume, prepared, config=None, *, progress=None, timeout=None)\n--\n\n"
     "Stage prepared files and reject source changes made after preparation.\n"
     "`progress` as for `upload`."),
    fastcall_method("resolve_prepared_files", resolve_prepared_files,
     "resolve_prepared_files($self, volume, volume_kind, prepared, config=None, *, progress=None, timeout=None)\n--\n\n"
     "Resolve prepared files to an existing or newly committed version.\n"
     "`progress` as for `upload` (it counts the upload, when one is needed)."),
};

}  // namespace

// The span views the static table, so it stays valid for the life of the module.
std::span<const PyMethodDef> volume_upload_methods() { return kMethods; }

}  // namespace vireo::python
