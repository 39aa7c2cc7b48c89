// The download methods of VolumeNativeClient: a file into memory, into a local file, or a whole
// volume into a local directory. Each converts its arguments with the GIL held (local paths as
// os.fspath does), runs the engine through the blocking bridge with the GIL released (Ctrl-C
// cancels it) and returns bytes or None. The keyword-only `progress` callable, when given, is
// called on the calling thread with the files and bytes done and their totals
// (progress_bridge.h).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/file_system.h"
#include "local_sync/local_download.h"
#include "python/args.h"
#include "python/bytes_object_writer.h"
#include "python/call_timeout.h"
#include "python/progress_bridge.h"
#include "python/path_argument.h"
#include "python/volume_config.h"
#include "python/volume_method_support.h"
#include "python/volume_native_client.h"
#include "volume_download/download.h"

namespace vireo::python {
namespace {

using common::CancellationToken;
using volume_client::VolumeClient;
namespace v2 = ::vireo::volume::v2;

// The selector of a version id given from Python: none for None (the current tip).
std::optional<v2::VersionSelector> version_selector(const std::optional<std::uint64_t>& version_id) {
  // For example, version_id 7 gives a selector whose version_id is 7, while None gives nullopt
  // rather than a selector.
  if (!version_id) return std::nullopt;
  v2::VersionSelector selector;
  selector.set_version_id(*version_id);
  return selector;
}

// Result converter for methods that produce nothing: the bool from as_value is ignored.
PyObject* none_result(bool) { return Py_NewRef(Py_None); }

// The bridge converts a value; operations that produce none report `true`.
volume_client::Result<bool> as_value(volume_client::Result<void> done) {
  // The error is moved into the new Result unchanged, so the bridge sees the engine's own error.
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

// Downloads one file into a bytes object. The progress total of one file is set before the call
// starts.
PyObject* download_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {
      {"volume"}, {"path"}, {"version_id", Param::kOptional}, {"config", Param::kOptional},
      {"progress", Param::kOptional, true}, {"timeout", Param::kOptional, true}};
  PyObject* values[6];
  if (!parse_fastcall("download_bytes", kParams, args, nargs, kwnames, values)) return nullptr;
  // timeout is converted first. values[5] is its slot because it is the last Param, with progress
  // keyword-only before it.
  auto timeout = arg_timeout(values[5]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto path = arg_str(values[1], "path");
  if (!path) return nullptr;
  auto version_id = optional_u64(values[2], "version_id");
  if (!version_id) return nullptr;
  auto config = parse_download_config(values[3], "config");
  if (!config) return nullptr;
  // progress is checked here, with the GIL held, so a bad progress argument fails before any
  // download starts.
  if (!check_progress_argument(values[4])) return nullptr;
  volume_download::DownloadProgress progress;
  progress.add_files_total(1);
  BytesObjectWriter writer;  // the result, written in place
  // The result converter ignores the bool and returns writer.take(), the bytes object the engine
  // wrote into.
  return run_volume_call_with_progress(
      self, values[4], progress, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        // download_bytes_into takes the raw optional version id, whereas the file methods build a
        // VersionSelector.
        return as_value(volume_download::download_bytes_into(client, *volume, *path, *version_id, *config, writer,
                                                             token, &progress));
      },
      [&](bool) { return writer.take(); });
}

// Downloads one remote file to a local path. As in download_bytes, one file is counted up front.
PyObject* download_to_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {
      {"volume"},     {"remote_path"}, {"local_path"}, {"version_id", Param::kOptional}, {"config", Param::kOptional},
      {"progress", Param::kOptional, true}, {"timeout", Param::kOptional, true}};
  PyObject* values[7];
  if (!parse_fastcall("download_to_file", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[6]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto remote_path = arg_str(values[1], "remote_path");
  if (!remote_path) return nullptr;
  // arg_path converts the way os.fspath does, so str, bytes and path-like objects are accepted.
  auto local_path = arg_path(values[2], "local_path");
  if (!local_path) return nullptr;
  auto version_id = optional_u64(values[3], "version_id");
  if (!version_id) return nullptr;
  // The download config reads only chunk_concurrency and max_chunk_retries; any other keys pass
  // silently.
  auto config = parse_download_config(values[4], "config");
  if (!config) return nullptr;
  if (!check_progress_argument(values[5])) return nullptr;
  volume_download::DownloadProgress progress;
  progress.add_files_total(1);
  return run_volume_call_with_progress(
      self, values[5], progress, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        // posix_file_system() is dereferenced and passed by reference as the file system the sync
        // code writes through.
        return as_value(local_sync::download_to_file(client, *common::posix_file_system(), *volume, *remote_path,
                                                     *local_path, version_selector(*version_id), *config, token,
                                                     &progress));
      },
      none_result);
}

// Downloads every file of a volume into a local directory. Unlike the single-file methods, no
// files total is added before the call.
PyObject* download_to_directory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {
      {"volume"}, {"local_dir"}, {"version_id", Param::kOptional}, {"config", Param::kOptional},
      {"progress", Param::kOptional, true}, {"timeout", Param::kOptional, true}};
  PyObject* values[6];
  if (!parse_fastcall("download_to_directory", kParams, args, nargs, kwnames, values)) return nullptr;
  auto timeout = arg_timeout(values[5]);
  if (!timeout) return nullptr;
  auto volume = arg_str(values[0], "volume");
  if (!volume) return nullptr;
  auto local_dir = arg_path(values[1], "local_dir");
  if (!local_dir) return nullptr;
  auto version_id = optional_u64(values[2], "version_id");
  if (!version_id) return nullptr;
  auto config = parse_download_config(values[3], "config");
  if (!config) return nullptr;
  if (!check_progress_argument(values[4])) return nullptr;
  volume_download::DownloadProgress progress;
  // progress lives on this frame and goes to the bridge, which reports it to the callable on the
  // calling thread, and by pointer to the engine.
  return run_volume_call_with_progress(
      self, values[4], progress, *timeout,
      [&](const VolumeClient& client, const CancellationToken& token) {
        // version_selector turns the inner optional into the selector that the local_sync
        // functions take.
        return as_value(local_sync::download_to_directory(client, *common::posix_file_system(), *volume, *local_dir,
                                                          version_selector(*version_id), *config, token, &progress));
      },
      none_result);
}

// Turns a fastcall-with-keywords function into the PyCFunction type stored in PyMethodDef, casting
// through void(*)() because the signatures differ. kFlags tells CPython which signature to call it
// with.
template <auto Method>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

// With METH_FASTCALL | METH_KEYWORDS, arguments arrive as a C array plus a tuple of keyword names,
// which is what each method's parameters expect.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// Each docstring starts with the `$self` signature and the `--` separator that CPython exposes as
// __text_signature__, followed by a one-line description.
const PyMethodDef kMethods[] = {
    {"download_bytes", fastcall<download_bytes>(), kFlags,
     "download_bytes($self, volume, path, version_id=None, config=None, *, progress=None, timeout=None)\n--\n\n"
     "Download `path` from `volume` and return its bytes."},
    {"download_to_file", fastcall<download_to_file>(), kFlags,
     "download_to_file($self, volume, remote_path, local_path, version_id=None, config=None, *, progress=None, timeout=None)\n--\n\n"
     "Download `remote_path` from `volume` and write it to `local_path`."},
    {"download_to_directory", fastcall<download_to_directory>(), kFlags,
     "download_to_directory($self, volume, local_dir, version_id=None, config=None, *, progress=None, timeout=None)\n--\n\n"
     "Download every file in `volume` into `local_dir`, preserving paths."},
};

}  // namespace

// A span over the namespace-scope table, valid for the whole process.
std::span<const PyMethodDef> volume_download_methods() { return kMethods; }

}  // namespace vireo::python
