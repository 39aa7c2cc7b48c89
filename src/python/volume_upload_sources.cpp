#include "python/volume_upload_sources.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "local_sync/collect_local_files.h"
#include "python/args.h"
#include "python/py_ref.h"
#include "python/shared_py_object.h"
#include "python/volume_errors.h"

namespace vireo::python {
namespace {

using volume_upload::SharedBytes;
using volume_upload::UploadContent;
using volume_upload::UploadFile;

constexpr const char* kSourceShape =
    "upload source must be a path-like or an iterable of (path, content[, metadata]) tuples";
constexpr const char* kRemoteShape =
    "remote upload source must be an iterable of (path, url, size[, metadata]) tuples";

// The parameter every value conversion error names.
constexpr const char* kParameter = "source";

// item[index] as a new reference. When indexing raises an ordinary exception it is replaced by the
// TypeError `message` (KeyboardInterrupt and the like pass through); null with the error set.
PyRef item_at(PyObject* item, Py_ssize_t index, const char* message) {
  PyRef key = PyRef::steal(PyLong_FromSsize_t(index));
  if (!key) return {};
  PyRef value = PyRef::steal(PyObject_GetItem(item, key.get()));
  if (!value && PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, message);
  }
  return value;
}

// item[index], or an empty reference with no error when indexing fails with an ordinary exception
// (a shorter item); an empty reference with the error set for anything else.
PyRef optional_item_at(PyObject* item, Py_ssize_t index, bool& failed) {
  failed = false;
  PyRef key = PyRef::steal(PyLong_FromSsize_t(index));
  if (!key) {
    failed = true;
    return {};
  }
  PyRef value = PyRef::steal(PyObject_GetItem(item, key.get()));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
    } else {
      failed = true;
    }
  }
  return value;
}

// Replaces a pending TypeError or OverflowError with "argument 'source': key '<key>': <reason>".
void key_error(const char* key) {
  std::string label = std::string(kParameter) + "': key '" + key;
  argument_error(label.c_str());
}

std::optional<std::uint32_t> metadata_u32(PyObject* value, const char* key) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (index) {
    unsigned long converted = PyLong_AsUnsignedLong(index.get());
    if (!(converted == static_cast<unsigned long>(-1) && PyErr_Occurred())) {
      if (converted <= 0xFFFF'FFFFul) return static_cast<std::uint32_t>(converted);
      PyErr_SetString(PyExc_OverflowError, "int too big to convert to u32");
    }
  }
  key_error(key);
  return std::nullopt;
}

std::optional<std::int64_t> metadata_i64(PyObject* value, const char* key) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (index) {
    long long converted = PyLong_AsLongLong(index.get());
    if (!(converted == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(converted);
  }
  key_error(key);
  return std::nullopt;
}

// The kinds of outcome of trying a value as in-memory content.
enum class BytesOutcome { converted, not_bytes, failed };

// True when the pending error only says "this is not a byte vector" (a wrong item type, an int
// out of range, a sequence that cannot be iterated); anything else must propagate.
bool clear_not_bytes_error() {
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
      PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

BytesOutcome bytes_content(PyObject* value, SharedBytes& out) {
  if (PyBytes_Check(value)) {
    // bytes are immutable: share the object itself, kept alive by our own reference.
    auto owner = std::make_shared<SharedPyObject>(value);
    std::string_view view(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    out = SharedBytes(std::shared_ptr<const void>(owner, owner.get()), view);
    return BytesOutcome::converted;
  }
  if (PyByteArray_Check(value)) {
    // Mutable: copied, so later changes by the caller do not reach the upload.
    out = SharedBytes::copy_of(std::string_view(PyByteArray_AS_STRING(value),
                                                static_cast<std::size_t>(PyByteArray_GET_SIZE(value))));
    return BytesOutcome::converted;
  }
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return BytesOutcome::not_bytes;
  PyRef items = PyRef::steal(sequence_snapshot(value, "not a sequence"));
  if (!items) return clear_not_bytes_error() ? BytesOutcome::not_bytes : BytesOutcome::failed;
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef element = PyRef::borrow(PyTuple_GET_ITEM(items.get(), i));
    PyRef index = PyRef::steal(PyNumber_Index(element.get()));
    if (!index) return clear_not_bytes_error() ? BytesOutcome::not_bytes : BytesOutcome::failed;
    long byte = PyLong_AsLong(index.get());
    if (byte == -1 && PyErr_Occurred()) return clear_not_bytes_error() ? BytesOutcome::not_bytes : BytesOutcome::failed;
    if (byte < 0 || byte > 255) return BytesOutcome::not_bytes;
    bytes.push_back(static_cast<char>(byte));
  }
  out = SharedBytes::adopt(std::move(bytes));
  return BytesOutcome::converted;
}

// item[2] as metadata: missing or None gives none. False with the error set on failure.
bool optional_metadata(PyObject* item, Py_ssize_t index, std::optional<volume::v2::FileMetadata>& out) {
  bool failed = false;
  PyRef value = optional_item_at(item, index, failed);
  if (failed) return false;
  if (!value || value.get() == Py_None) return true;
  out = parse_py_file_metadata(value.get());
  return out.has_value();
}

// Runs `convert(item)` for every item of `source` (a snapshot held by us), stopping at the first
// failure. `shape` is the TypeError text for a source that cannot be iterated.
template <typename Convert>
std::optional<std::vector<UploadFile>> convert_items(PyObject* source, const char* shape, Convert&& convert) {
  PyRef items = PyRef::steal(sequence_snapshot(source, shape));
  if (!items) return std::nullopt;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<UploadFile> files;
  files.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    std::optional<UploadFile> file = convert(item.get());
    if (!file) return std::nullopt;
    files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace

std::optional<std::string> fs_path_of(PyObject* object, bool& failed) {
  failed = false;
  PyRef path = PyRef::steal(PyOS_FSPath(object));
  if (!path) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
    } else {
      failed = true;
    }
    return std::nullopt;
  }
  // Only text paths: a bytes path (from os.fspath) is not one of the accepted shapes.
  if (!PyUnicode_Check(path.get())) return std::nullopt;
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) {
    failed = true;
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

std::optional<volume::v2::FileMetadata> parse_py_file_metadata(PyObject* object) {
  if (!PyDict_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "upload metadata must be a dict");
    return std::nullopt;
  }
  PyRef dict = PyRef::borrow(object);
  volume::v2::FileMetadata metadata;
  struct U32Key {
    const char* key;
    void (volume::v2::FileMetadata::*set)(std::uint32_t);
  };
  static constexpr U32Key kU32Keys[] = {
      {"mode", &volume::v2::FileMetadata::set_mode},
      {"uid", &volume::v2::FileMetadata::set_uid},
      {"gid", &volume::v2::FileMetadata::set_gid},
  };
  for (const auto& [key, set] : kU32Keys) {
    PyObject* raw = nullptr;
    if (PyDict_GetItemStringRef(dict.get(), key, &raw) < 0) return std::nullopt;
    PyRef value = PyRef::steal(raw);
    if (!value) continue;
    auto converted = metadata_u32(value.get(), key);
    if (!converted) return std::nullopt;
    (metadata.*set)(*converted);
  }
  PyObject* raw = nullptr;
  if (PyDict_GetItemStringRef(dict.get(), "updated_at_ms", &raw) < 0) return std::nullopt;
  if (PyRef value = PyRef::steal(raw)) {
    auto ms = metadata_i64(value.get(), "updated_at_ms");
    if (!ms) return std::nullopt;
    // Floor division, so the nanoseconds stay in 0..999'000'000 before the epoch too (and no
    // intermediate product can overflow at the ends of the range).
    std::int64_t seconds = *ms / 1000;
    std::int64_t remainder = *ms % 1000;
    if (remainder < 0) {
      seconds -= 1;
      remainder += 1000;
    }
    metadata.mutable_updated_at()->set_seconds(seconds);
    metadata.mutable_updated_at()->set_nanos(static_cast<std::int32_t>(remainder * 1'000'000));
  }
  return metadata;
}

std::optional<std::vector<UploadFile>> parse_upload_files(PyObject* source) {
  return convert_items(source, kSourceShape, [](PyObject* item) -> std::optional<UploadFile> {
    PyRef path_object = item_at(item, 0, "upload tuple must have a path as first element");
    if (!path_object) return std::nullopt;
    auto path = arg_str(path_object.get(), kParameter);
    if (!path) return std::nullopt;
    PyRef content_object = item_at(item, 1, "upload tuple must have content as second element");
    if (!content_object) return std::nullopt;

    std::optional<UploadContent> content;
    SharedBytes bytes;
    switch (bytes_content(content_object.get(), bytes)) {
      case BytesOutcome::failed:
        return std::nullopt;
      case BytesOutcome::converted:
        content = UploadContent::from_bytes(std::move(bytes));
        break;
      case BytesOutcome::not_bytes: {
        bool failed = false;
        auto local = fs_path_of(content_object.get(), failed);
        if (failed) return std::nullopt;
        if (!local) {
          PyErr_SetString(PyExc_TypeError, "upload content must be bytes or a path-like object");
          return std::nullopt;
        }
        content = UploadContent::from_local_path(std::move(*local));
        // Opened and measured now, so a missing or unreadable file fails before any request; the
        // descriptor is not kept (a large list must not hold one per file).
        if (auto opened = content->local_path_blocking(); !opened) {
          to_py_err(std::move(opened.error()));
          return std::nullopt;
        }
        break;
      }
    }
    std::optional<volume::v2::FileMetadata> metadata;
    if (!optional_metadata(item, 2, metadata)) return std::nullopt;
    return UploadFile{std::move(*content), std::move(metadata), std::move(*path)};
  });
}

std::optional<LocalUploadSource> parse_local_upload_source(PyObject* source) {
  bool failed = false;
  if (auto directory = fs_path_of(source, failed)) return LocalUploadSource{std::move(*directory)};
  if (failed) return std::nullopt;
  auto files = parse_upload_files(source);
  if (!files) return std::nullopt;
  return LocalUploadSource{std::move(*files)};
}

std::expected<std::vector<UploadFile>, volume_client::VolumeClientError> LocalUploadSource::into_files(
    const common::CancellationToken& cancel) && {
  if (auto* files = std::get_if<std::vector<UploadFile>>(&source)) return std::move(*files);
  return local_sync::collect_local_files(std::get<std::string>(source), cancel);
}

std::optional<std::vector<UploadFile>> parse_remote_upload_files(PyObject* source,
                                                                  const volume_client::HttpTransport& transport) {
  return convert_items(source, kRemoteShape, [&](PyObject* item) -> std::optional<UploadFile> {
    PyRef path_object = item_at(item, 0, "remote upload tuple must have a path");
    if (!path_object) return std::nullopt;
    auto path = arg_str(path_object.get(), kParameter);
    if (!path) return std::nullopt;
    PyRef url_object = item_at(item, 1, "remote upload tuple must have a URL");
    if (!url_object) return std::nullopt;
    auto url = arg_str(url_object.get(), kParameter);
    if (!url) return std::nullopt;
    PyRef size_object = item_at(item, 2, "remote upload tuple must have a size");
    if (!size_object) return std::nullopt;
    auto size = arg_u64(size_object.get(), kParameter);
    if (!size) return std::nullopt;
    std::optional<volume::v2::FileMetadata> metadata;
    if (!optional_metadata(item, 3, metadata)) return std::nullopt;
    auto remote = std::make_shared<const volume_upload::RemoteUrlSource>(
        volume_upload::RemoteUrlSource{std::move(*url), *size, transport, nullptr});
    return UploadFile{UploadContent::from_remote(std::move(remote)), std::move(metadata), std::move(*path)};
  });
}

}  // namespace vireo::python
