// `_vireo_volume_testing`: a test-only extension (never installed) that reaches the volume
// bindings' parsers which no catalogue method exposes directly: the upload and download
// configuration dictionaries and the logging level names. It links the same core library as the
// real modules.
#include <Python.h>

#include "python/py_ref.h"
#include "python/volume_config.h"
#include "python/volume_logging_bridge.h"
#include "python/volume_upload_source_hooks.h"

namespace {

using vireo::python::PyRef;

// Adds name -> int(value) to `dict`; false with an error set on failure.
bool put(PyObject* dict, const char* name, unsigned long long value) {
  // PyRef takes over the new integer; a failed allocation is null and short-circuits.
  // PyDict_SetItemString adds its own reference, so releasing ours when number goes out of scope
  // leaves the dict holding the value.
  PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(value));
  return number && PyDict_SetItemString(dict, name, number.get()) == 0;
}

// parse_upload_config(config) -> dict of all eight fields, in declaration order.
PyObject* parse_upload_config(PyObject*, PyObject* config) {
  // A null return passes on the exception the parser left set; nothing is added here.
  auto parsed = vireo::python::parse_upload_config(config, "config");
  if (!parsed) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  // Any failed insert returns at once; PyRef then frees the half-built dict, so no partial result
  // leaks.
  if (!dict || !put(dict.get(), "chunk_size", parsed->chunk_size) ||
      !put(dict.get(), "max_pack_bytes", parsed->max_pack_bytes) ||
      !put(dict.get(), "file_concurrency", parsed->file_concurrency) ||
      !put(dict.get(), "chunk_concurrency", parsed->chunk_concurrency) ||
      !put(dict.get(), "batch_size", parsed->batch_size) ||
      !put(dict.get(), "max_chunk_retries", parsed->max_chunk_retries) ||
      !put(dict.get(), "max_rate_limit_retries", parsed->max_rate_limit_retries) ||
      !put(dict.get(), "max_commit_retries", parsed->max_commit_retries)) {
    return nullptr;
  }
  // Ownership of the finished dict goes to the interpreter as the function's new reference.
  return dict.release();
}

// parse_download_config(config) -> {"chunk_concurrency": n, "max_chunk_retries": n}.
PyObject* parse_download_config(PyObject*, PyObject* config) {
  auto parsed = vireo::python::parse_download_config(config, "config");
  if (!parsed) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !put(dict.get(), "chunk_concurrency", parsed->chunk_concurrency) ||
      !put(dict.get(), "max_chunk_retries", parsed->max_chunk_retries)) {
    return nullptr;
  }
  return dict.release();
}

// parse_volume_kind(text_or_none) -> int.
PyObject* parse_volume_kind(PyObject*, PyObject* text) {
  // The kind comes back as a plain integer, with no name mapping done here.
  auto kind = vireo::python::parse_volume_kind(text, "volume_type");
  if (!kind) return nullptr;
  return PyLong_FromLong(*kind);
}

// parse_level_filter(text) -> 0 (off) .. 5 (trace), or None when the name is invalid.
PyObject* parse_level_filter(PyObject*, PyObject* text) {
  Py_ssize_t size = 0;
  // Non-string input returns null with the conversion's exception set; the size is passed on so
  // the parser sees the exact UTF-8 length.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return nullptr;
  auto level = vireo::python::parse_level_filter(std::string_view(data, static_cast<std::size_t>(size)));
  // Unlike the other parsers, an unknown level name is not an error here; None lets a test tell a
  // bad name apart from a raised exception.
  if (!level) Py_RETURN_NONE;
  return PyLong_FromLong(static_cast<long>(*level));
}

// These four only forward to the core's test hooks, which build their own results or set their own
// errors.
PyObject* parse_file_metadata(PyObject*, PyObject* object) {
  return vireo::python::test_hooks::parse_file_metadata(object);
}

PyObject* parse_upload_source(PyObject*, PyObject* source) {
  return vireo::python::test_hooks::parse_upload_source(source);
}

PyObject* parse_remote_upload_source(PyObject*, PyObject* source) {
  return vireo::python::test_hooks::parse_remote_upload_source(source);
}

PyObject* make_staged_files(PyObject*, PyObject* files) {
  return vireo::python::test_hooks::make_staged_files(files);
}

// parse_resolve_config(config) -> {"upload": {...}, "timeout_ms": n, "poll_interval_ms": n,
// "pending_replay_ms": n}.
PyObject* parse_resolve_config(PyObject*, PyObject* config) {
  // The nested upload dict is filled first and only then inserted into the outer dict; the insert
  // adds its own reference, so the PyRef drop of upload still leaves it alive inside dict.
  auto parsed = vireo::python::parse_resolve_config(config, "config");
  if (!parsed) return nullptr;
  PyRef upload = PyRef::steal(PyDict_New());
  PyRef dict = PyRef::steal(PyDict_New());
  if (!upload || !dict || !put(upload.get(), "chunk_size", parsed->upload.chunk_size) ||
      !put(upload.get(), "max_pack_bytes", parsed->upload.max_pack_bytes) ||
      !put(upload.get(), "file_concurrency", parsed->upload.file_concurrency) ||
      !put(upload.get(), "chunk_concurrency", parsed->upload.chunk_concurrency) ||
      !put(upload.get(), "batch_size", parsed->upload.batch_size) ||
      !put(upload.get(), "max_chunk_retries", parsed->upload.max_chunk_retries) ||
      !put(upload.get(), "max_rate_limit_retries", parsed->upload.max_rate_limit_retries) ||
      !put(upload.get(), "max_commit_retries", parsed->upload.max_commit_retries) ||
      PyDict_SetItemString(dict.get(), "upload", upload.get()) < 0 ||
      !put(dict.get(), "timeout_ms", parsed->timeout_ms) ||
      !put(dict.get(), "poll_interval_ms", parsed->poll_interval_ms) ||
      !put(dict.get(), "pending_replay_ms", parsed->pending_replay_ms)) {
    return nullptr;
  }
  return dict.release();
}

// Every entry takes exactly one positional object (METH_O); the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"parse_resolve_config", parse_resolve_config, METH_O, nullptr},
    {"make_staged_files", make_staged_files, METH_O, nullptr},
    {"parse_file_metadata", parse_file_metadata, METH_O, nullptr},
    {"parse_upload_source", parse_upload_source, METH_O, nullptr},
    {"parse_remote_upload_source", parse_remote_upload_source, METH_O, nullptr},
    {"parse_upload_config", parse_upload_config, METH_O, nullptr},
    {"parse_download_config", parse_download_config, METH_O, nullptr},
    {"parse_volume_kind", parse_volume_kind, METH_O, nullptr},
    {"parse_level_filter", parse_level_filter, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A module size of -1 gives the module no per-module state, so it is created once per process with
// single-phase init.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vireo_volume_testing", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The entry point's name must be PyInit_ followed by the module name for the import to find it.
PyMODINIT_FUNC PyInit__vireo_volume_testing(void) { return PyModule_Create(&kModule); }
