/*
 * Test-only entry points that run the same source parsers as the upload, staging and preparation
 * methods and hand the results back as plain tuples, lists and dicts, without starting an
 * operation. parse_upload_source and parse_remote_upload_source turn each parsed file into a tuple
 * through file_tuple, which picks a kind from the file's content and attaches metadata_dict's form
 * of its metadata. parse_file_metadata exposes metadata_dict directly. make_staged_files builds a
 * StagedFiles handle from (path, size) pairs without any transfer, and each function returns null
 * with a Python error set on failure.
 */
#include "python/volume_upload_source_hooks.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "python/args.h"
#include "python/py_ref.h"
#include "python/volume_staged_files.h"
#include "python/volume_upload_sources.h"
#include "volume_client/transport.h"

namespace vireo::python::test_hooks {
namespace {

// Adds name -> int(value) to `dict`; false with an error set on failure.
bool put(PyObject* dict, const char* name, unsigned long long value) {
  // put handles unsigned values only; it serves mode, uid, gid and nanos.
  PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(value));
  return number && PyDict_SetItemString(dict, name, number.get()) == 0;
}

// A FileMetadata as a dict of the fields it has: mode, uid, gid, seconds, nanos.
PyObject* metadata_dict(const volume::v2::FileMetadata& metadata) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Only fields that are set are added, so an empty FileMetadata gives an empty dict.
  if (metadata.has_mode() && !put(dict.get(), "mode", metadata.mode())) return nullptr;
  if (metadata.has_uid() && !put(dict.get(), "uid", metadata.uid())) return nullptr;
  if (metadata.has_gid() && !put(dict.get(), "gid", metadata.gid())) return nullptr;
  if (metadata.has_updated_at()) {
    // seconds uses a signed conversion: for updated_at_ms = -1 the parser stores seconds -1 and
    // nanos 999'000'000, and both are shown as stored.
    PyRef seconds = PyRef::steal(PyLong_FromLongLong(metadata.updated_at().seconds()));
    if (!seconds || PyDict_SetItemString(dict.get(), "seconds", seconds.get()) < 0) return nullptr;
    if (!put(dict.get(), "nanos", static_cast<unsigned long long>(metadata.updated_at().nanos()))) return nullptr;
  }
  return dict.release();
}

// One parsed file as (path, kind, detail, metadata dict or None): kind "bytes" with
// (the bytes, the address of the first byte), "local" with the path, "remote" with (url, size).
PyObject* file_tuple(const volume_upload::UploadFile& file) {
  PyRef detail;
  const char* kind = nullptr;
  if (const auto* bytes = file.content.bytes()) {
    kind = "bytes";
    // 'y#' copies the bytes into a new object, and 'K' adds the engine's first-byte address so a
    // test can compare it with the caller's buffer.
    detail = PyRef::steal(Py_BuildValue("(y#K)", bytes->view().data(), static_cast<Py_ssize_t>(bytes->size()),
                                        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(
                                            bytes->view().data()))));
  } else if (const auto* local = file.content.local()) {
    kind = "local";
    // Decoded with the file-system encoding, reversing the encoding fs_path_of applied during
    // parsing.
    detail = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(local->path.data(), static_cast<Py_ssize_t>(local->path.size())));
  } else {
    // Content that is neither bytes nor local is taken to be remote here.
    const auto* remote = file.content.remote();
    kind = "remote";
    detail = PyRef::steal(Py_BuildValue("(s#K)", remote->url.data(), static_cast<Py_ssize_t>(remote->url.size()),
                                        static_cast<unsigned long long>(remote->size)));
  }
  if (!detail) return nullptr;
  PyRef metadata = file.metadata ? PyRef::steal(metadata_dict(*file.metadata)) : PyRef::borrow(Py_None);
  if (!metadata) return nullptr;
  return Py_BuildValue("(s#sOO)", file.path.data(), static_cast<Py_ssize_t>(file.path.size()), kind, detail.get(),
                       metadata.get());
}

// Keeps the parser's file order; the first tuple that cannot be built drops the partly filled
// list.
PyObject* file_list(const std::vector<volume_upload::UploadFile>& files) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& file : files) {
    PyRef item = PyRef::steal(file_tuple(file));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

// parse_file_metadata(object) -> the metadata dict above.
PyObject* parse_file_metadata(PyObject* object) {
  auto metadata = parse_py_file_metadata(object);
  if (!metadata) return nullptr;
  return metadata_dict(*metadata);
}

// parse_upload_source(source) -> ("directory", path) or ("files", [file tuples]), as the
// upload, stage and prepare methods read their `source`.
PyObject* parse_upload_source(PyObject* source) {
  // This is the same parse that upload, stage and prepare_files run, so local paths in a file list
  // are opened and checked here too.
  auto parsed = parse_local_upload_source(source);
  if (!parsed) return nullptr;
  if (const auto* directory = std::get_if<std::string>(&parsed->source)) {
    return Py_BuildValue("(sN)", "directory",
                         PyUnicode_DecodeFSDefaultAndSize(directory->data(), static_cast<Py_ssize_t>(directory->size())));
  }
  return Py_BuildValue("(sN)", "files", file_list(std::get<1>(parsed->source)));
}

// parse_remote_upload_source(source) -> [file tuples], as stage_remote reads its `source`.
PyObject* parse_remote_upload_source(PyObject* source) {
  // No client exists here, so the remote files are built with a default-constructed HttpTransport.
  auto files = parse_remote_upload_files(source, volume_client::HttpTransport());
  if (!files) return nullptr;
  return file_list(*files);
}

PyObject* make_staged_files(PyObject* files) {
  PyRef items = PyRef::steal(sequence_snapshot(files, "expected a list of (path, size) pairs"));
  if (!items) return nullptr;
  std::vector<volume_upload::UploadedFile> staged;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
    const char* path = nullptr;
    unsigned long long size = 0;
    // Each item must parse as 'sK': a str path and an int size.
    if (!PyArg_ParseTuple(pair, "sK", &path, &size)) return nullptr;
    volume_upload::UploadedFile file;
    file.path = path;
    // Every file gets the same fixed 64-character hash, so handles made here differ only in their
    // paths and sizes.
    file.content.mutable_chunked()->set_hash(std::string(64, 'a'));
    file.content.mutable_chunked()->set_size(size);
    staged.push_back(std::move(file));
  }
  return new_staged_files(std::move(staged));
}

}  // namespace vireo::python::test_hooks
