// Upload sources from Python: the shapes the upload, staging and preparation methods accept,
// turned into the engine's `UploadFile` values.
//
//   upload("vol", "/data/site")                                  # a directory, walked later
//   upload("vol", [("a.txt", b"hi"), ("b.bin", pathlib.Path("/tmp/b"), {"mode": 0o644})])
//   stage_remote("vol", [("c.bin", "https://store/..?sig", 1024)])
//
// Every shape error is a TypeError with a fixed text, raised with the GIL held before any network
// traffic; a value's own conversion error names the `source` argument. Items of caller lists are
// converted from a snapshot taken in one step, and every item (and the element being converted)
// is held by a reference of our own while `__fspath__`, `__index__` or `__str__` run, so a callback
// that mutates the caller's containers cannot free what is being read.
//
// In-memory content from a `bytes` object shares that object (no copy; the reference is dropped
// with the GIL taken wherever the last holder goes); a bytearray or a sequence of ints is copied.
//
// REQUIRES: the GIL for every function here.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/cancellation.h"
#include "python/export.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/error.h"
#include "volume_client/transport.h"
#include "volume_upload/upload_content.h"

namespace vireo::python {

// A local source: a directory to walk, or files already listed.
struct LocalUploadSource {
  std::variant<std::string, std::vector<volume_upload::UploadFile>> source;

  // The files: listed ones unchanged, a directory's from `collect_local_files` (whose failure is
  // the result). Touches no PyObject: may run with the GIL released.
  [[nodiscard]] std::expected<std::vector<volume_upload::UploadFile>, volume_client::VolumeClientError> into_files(
      const common::CancellationToken& cancel) &&;
};

// A dict of "mode", "uid", "gid" (u32) and "updated_at_ms" (i64 Unix milliseconds, split into
// seconds = floor(ms / 1000) and nanos in 0..999'000'000); other keys are ignored, absent ones
// leave their field unset. Not a dict: TypeError "upload metadata must be a dict". A bad value:
// TypeError or OverflowError "argument 'source': key '<key>': <reason>".
std::optional<volume::v2::FileMetadata> parse_py_file_metadata(PyObject* object);

// An iterable of (path, content[, metadata]) items: content bytes-like (bytes, bytearray, a
// sequence of ints 0..255; never a str) is in-memory; a str or path-like names a local file,
// opened and measured now (a failure is raised as VolumeRpcError); anything else is the TypeError
// "upload content must be bytes or a path-like object". The other texts:
//   not iterable          "upload source must be a path-like or an iterable of (path, content[, metadata]) tuples"
//   item[0] fails         "upload tuple must have a path as first element"
//   item[1] fails         "upload tuple must have content as second element"
// item[0] must be a str (the volume path, verbatim); item[2] missing or None means no metadata.
// An error raised by the iterator itself propagates unchanged.
std::optional<std::vector<volume_upload::UploadFile>> parse_upload_files(PyObject* source);

// A str or path-like source is a directory; anything else goes through `parse_upload_files`.
std::optional<LocalUploadSource> parse_local_upload_source(PyObject* source);

// An iterable of (path, url, size[, metadata]) items for remote staging; each file's content reads
// `url` through `transport` with ranged GETs, its size trusted as given. The texts:
//   not iterable   "remote upload source must be an iterable of (path, url, size[, metadata]) tuples"
//   item[0] fails  "remote upload tuple must have a path"
//   item[1] fails  "remote upload tuple must have a URL"
//   item[2] fails  "remote upload tuple must have a size"
std::optional<std::vector<volume_upload::UploadFile>> parse_remote_upload_files(
    PyObject* source, const volume_client::HttpTransport& transport);

// The filesystem path of a str or path-like object (`os.fspath` giving a str), encoded with the
// filesystem encoding; nullopt with no error set when `object` is not one, nullopt with an error
// set when its conversion raised something else.
std::optional<std::string> fs_path_of(PyObject* object, bool& failed);

}  // namespace vireo::python
