/*
 * Turns volume service protobuf messages into Python dicts and lists, using key strings that
 * init_result_dict_keys interns once into a process-wide table. Each converter fills a
 * DictBuilder, which owns every value it is given and drops the whole dict at the first failed
 * step. Nested records reuse the same converters, and repeated fields go through list_of. The
 * converters read the key table directly, so init_result_dict_keys must have returned 0 before any
 * of them runs.
 */
#include "python/volume_result_dicts.h"

#include <limits>
#include <string>
#include <string_view>

#include "python/py_ref.h"
#include "volume_client/commit_result.h"

namespace vireo::python {
namespace {

// Interned key strings, created once per process (under the GIL) and never freed.
struct Keys {
  PyObject* volume_id;
  PyObject* name;
  PyObject* created_at_ms;
  PyObject* access_mode;
  PyObject* ref;
  PyObject* object_store_uri;
  PyObject* version_id;
  PyObject* sequence_number;
  PyObject* parent_id;
  PyObject* primary_pack_id;
  PyObject* commit_id;
  PyObject* updated_at_ms;
  PyObject* parent_version_id;
  PyObject* result;
  PyObject* version;
  PyObject* latest_version;
  PyObject* path;
  PyObject* size;
  PyObject* kind;
  PyObject* hash;
  PyObject* uid;
  PyObject* gid;
  PyObject* nlink;
  PyObject* mode;
  PyObject* volume;
  PyObject* volumes;
  PyObject* versions;
  PyObject* next_cursor;
  PyObject* files;
  PyObject* status;
};

// Filled by init_result_dict_keys; g_keys_ready turns true only after every slot is set.
Keys g_keys{};
bool g_keys_ready = false;

struct KeyName {
  PyObject* Keys::*slot;
  const char* text;
};

// Pairs each Keys member pointer with its text, so one loop fills every slot; a field left out of
// this table would stay null.
constexpr KeyName kKeyNames[] = {
    {&Keys::volume_id, "volume_id"},
    {&Keys::name, "name"},
    {&Keys::created_at_ms, "created_at_ms"},
    {&Keys::access_mode, "access_mode"},
    {&Keys::ref, "ref"},
    {&Keys::object_store_uri, "object_store_uri"},
    {&Keys::version_id, "version_id"},
    {&Keys::sequence_number, "sequence_number"},
    {&Keys::parent_id, "parent_id"},
    {&Keys::primary_pack_id, "primary_pack_id"},
    {&Keys::commit_id, "commit_id"},
    {&Keys::updated_at_ms, "updated_at_ms"},
    {&Keys::parent_version_id, "parent_version_id"},
    {&Keys::result, "result"},
    {&Keys::version, "version"},
    {&Keys::latest_version, "latest_version"},
    {&Keys::path, "path"},
    {&Keys::size, "size"},
    {&Keys::kind, "kind"},
    {&Keys::hash, "hash"},
    {&Keys::uid, "uid"},
    {&Keys::gid, "gid"},
    {&Keys::nlink, "nlink"},
    {&Keys::mode, "mode"},
    {&Keys::volume, "volume"},
    {&Keys::volumes, "volumes"},
    {&Keys::versions, "versions"},
    {&Keys::next_cursor, "next_cursor"},
    {&Keys::files, "files"},
    {&Keys::status, "status"},
};

PyObject* py_str(std::string_view text) {
  // Errors "replace" turns invalid UTF-8 into U+FFFD, so odd bytes from the service do not fail a
  // conversion.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}
PyObject* py_u64(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* py_i64(std::int64_t value) { return PyLong_FromLongLong(value); }

// Builds one dict key by key; the first failure is remembered and later steps do nothing.
class DictBuilder {
 public:
  // `expected_keys` sizes the table up front, so filling it never resizes (records are built by
  // the thousand for one listing).
  explicit DictBuilder(Py_ssize_t expected_keys = 0)
      : dict_(PyRef::steal(expected_keys > 5 ? _PyDict_NewPresized(expected_keys) : PyDict_New())) {}

  // Adds `key` -> `value`, taking ownership of `value` (a new reference; null means a failure).
  DictBuilder& set(PyObject* key, PyObject* value) {
    // Stolen first, so the value is released even when the dict has already failed; a null value
    // stands for a converter's own failure, whose error stays set.
    PyRef owned = PyRef::steal(value);
    if (!dict_) return *this;
    // Dropping the dict makes finish() return null, passing on the error of the failed step.
    if (!owned || PyDict_SetItem(dict_.get(), key, owned.get()) < 0) dict_ = PyRef();
    return *this;
  }

  // Hands the dict to the caller, or null after any failure.
  PyObject* finish() { return dict_.release(); }

 private:
  PyRef dict_;
};

// A list with one converted element per item, in order.
template <typename Items, typename Convert>
PyObject* list_of(const Items& items, Convert convert) {
  // Sized up front and filled with PyList_SET_ITEM; if a conversion fails, the slots still null
  // are tolerated when the list is released.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t index = 0;
  for (const auto& item : items) {
    PyObject* element = convert(item);
    if (element == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), index++, element);  // steals `element`
  }
  return list.release();
}

}  // namespace

int init_result_dict_keys() {
  if (g_keys_ready) return 0;
  for (const KeyName& key : kKeyNames) {
    // Slots made by an earlier failed call are skipped, so a retry creates only the missing
    // strings.
    if (g_keys.*(key.slot) != nullptr) continue;
    g_keys.*(key.slot) = PyUnicode_InternFromString(key.text);  // kept for the process's life
    if (g_keys.*(key.slot) == nullptr) return -1;
  }
  // Set last, so a failure part way leaves the next call to try again.
  g_keys_ready = true;
  return 0;
}

std::int64_t timestamp_ms(const google::protobuf::Timestamp& time) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t millis = 0;
  // On overflow, saturates by the sign of seconds: any seconds above INT64_MAX / 1000 yields
  // INT64_MAX.
  if (__builtin_mul_overflow(time.seconds(), std::int64_t{1000}, &millis)) millis = time.seconds() < 0 ? kMin : kMax;
  // Example: seconds=1700000000, nanos=123456789 gives 1700000000000 + 123 = 1700000000123;
  // seconds=-1, nanos=500000000 gives -1000 + 500 = -500.
  std::int64_t extra = static_cast<std::int64_t>(time.nanos()) / 1'000'000;
  std::int64_t total = 0;
  // A sum past the limits saturates toward the side of extra's sign.
  if (__builtin_add_overflow(millis, extra, &total)) total = extra < 0 ? kMin : kMax;
  return total;
}

PyObject* volume_info_to_dict(const v2::VolumeInfo& info) {
  const Keys& k = g_keys;
  // At most six keys; a hint above 5 makes the table presized.
  DictBuilder dict(6);
  dict.set(k.volume_id, py_str(info.volume_id())).set(k.name, py_str(info.name()));
  if (info.has_created_at()) dict.set(k.created_at_ms, py_i64(timestamp_ms(info.created_at())));
  // access_mode is stored as the raw enum number, not a name.
  dict.set(k.access_mode, PyLong_FromLong(info.access_mode()))
      .set(k.ref, py_str(info.ref()))
      .set(k.object_store_uri, py_str(info.object_store_uri()));
  return dict.finish();
}

PyObject* version_info_to_dict(const v2::VersionInfo& info) {
  const Keys& k = g_keys;
  DictBuilder dict(7);
  dict.set(k.version_id, py_u64(info.version_id())).set(k.sequence_number, py_u64(info.sequence_number()));
  if (info.has_parent_id()) dict.set(k.parent_id, py_u64(info.parent_id()));
  if (info.has_created_at()) dict.set(k.created_at_ms, py_i64(timestamp_ms(info.created_at())));
  dict.set(k.ref, py_str(info.ref()))
      .set(k.primary_pack_id, py_str(info.primary_pack_id()))
      .set(k.commit_id, py_str(info.commit_id()));
  return dict.finish();
}

PyObject* ref_info_to_dict(const v2::RefInfo& info) {
  const Keys& k = g_keys;
  DictBuilder dict(6);
  dict.set(k.name, py_str(info.name()))
      .set(k.version_id, py_u64(info.version_id()))
      .set(k.sequence_number, py_u64(info.sequence_number()))
      .set(k.commit_id, py_str(info.commit_id()));
  if (info.has_updated_at()) dict.set(k.updated_at_ms, py_i64(timestamp_ms(info.updated_at())));
  // Unlike the other optional fields, this key is always present, holding None when the field is
  // unset.
  dict.set(k.parent_version_id, info.has_parent_version_id() ? py_u64(info.parent_version_id()) : Py_NewRef(Py_None));
  return dict.finish();
}

PyObject* commit_status_to_dict(const v2::CommitStatus& status) {
  const Keys& k = g_keys;
  DictBuilder dict;
  dict.set(k.commit_id, py_str(status.commit_id()))
      .set(k.result, py_str(volume_client::commit_result_snake_name(static_cast<int>(status.result()))));
  // A nested dict that failed arrives as null and fails this dict too.
  if (status.has_version()) dict.set(k.version, version_info_to_dict(status.version()));
  if (status.has_latest_version()) dict.set(k.latest_version, version_info_to_dict(status.latest_version()));
  if (status.has_created_at()) dict.set(k.created_at_ms, py_i64(timestamp_ms(status.created_at())));
  return dict.finish();
}

// One dict per status, in order; any failure drops the whole list.
PyObject* commit_statuses_to_pylist(const google::protobuf::RepeatedPtrField<v2::CommitStatus>& statuses) {
  return list_of(statuses, commit_status_to_dict);
}

PyObject* file_info_to_dict(const v2::FileInfo& info) {
  const Keys& k = g_keys;
  DictBuilder dict(9);
  dict.set(k.path, py_str(info.path()))
      .set(k.size, py_u64(info.size()))
      .set(k.kind, PyLong_FromLong(info.kind()))
      .set(k.hash, py_str(info.hash()))
      .set(k.uid, PyLong_FromUnsignedLong(info.uid()))
      .set(k.gid, PyLong_FromUnsignedLong(info.gid()))
      .set(k.nlink, PyLong_FromUnsignedLong(info.nlink()));
  if (info.has_mode()) dict.set(k.mode, PyLong_FromUnsignedLong(info.mode()));
  if (info.has_updated_at()) dict.set(k.updated_at_ms, py_i64(timestamp_ms(info.updated_at())));
  return dict.finish();
}

PyObject* listed_volume_to_dict(const v2::ListedVolume& volume) {
  const Keys& k = g_keys;
  DictBuilder dict;
  dict.set(k.name, py_str(volume.name()));
  if (volume.has_created_at()) dict.set(k.created_at_ms, py_i64(timestamp_ms(volume.created_at())));
  return dict.finish();
}

PyObject* create_volume_response_to_dict(const v2::CreateVolumeResponse& response) {
  DictBuilder dict;
  // A response without a volume gives an empty dict rather than None.
  if (response.has_volume()) dict.set(g_keys.volume, volume_info_to_dict(response.volume()));
  return dict.finish();
}

PyObject* get_volume_response_to_dict(const v2::GetVolumeResponse& response) {
  DictBuilder dict;
  if (response.has_volume()) dict.set(g_keys.volume, volume_info_to_dict(response.volume()));
  if (response.has_version()) dict.set(g_keys.version, version_info_to_dict(response.version()));
  return dict.finish();
}

PyObject* list_volumes_response_to_dict(const v2::ListVolumesResponse& response) {
  DictBuilder dict;
  // next_cursor is always set, even when the cursor field is empty.
  dict.set(g_keys.volumes, list_of(response.volumes(), listed_volume_to_dict))
      .set(g_keys.next_cursor, py_str(response.next_cursor()));
  return dict.finish();
}

PyObject* list_versions_response_to_dict(const v2::ListVolumeVersionsResponse& response) {
  DictBuilder dict;
  dict.set(g_keys.versions, list_of(response.versions(), version_info_to_dict))
      .set(g_keys.next_cursor, py_str(response.next_cursor()));
  return dict.finish();
}

PyObject* create_ref_response_to_dict(const v2::CreateRefResponse& response) {
  DictBuilder dict;
  if (response.has_ref()) dict.set(g_keys.ref, ref_info_to_dict(response.ref()));
  return dict.finish();
}

PyObject* list_refs_response_to_list(const v2::ListRefsResponse& response) {
  // Returns a bare list of ref dicts rather than a dict.
  return list_of(response.refs(), ref_info_to_dict);
}

PyObject* list_files_response_to_dict(const v2::ListFilesResponse& response) {
  DictBuilder dict;
  dict.set(g_keys.files, list_of(response.files(), file_info_to_dict))
      .set(g_keys.next_cursor, py_str(response.next_cursor()));
  // version is added after files and next_cursor, keeping the documented key order.
  if (response.has_version()) dict.set(g_keys.version, version_info_to_dict(response.version()));
  return dict.finish();
}

PyObject* commit_status_response_to_dict(const v2::GetCommitStatusResponse& response) {
  DictBuilder dict;
  if (response.has_status()) dict.set(g_keys.status, commit_status_to_dict(response.status()));
  return dict.finish();
}

}  // namespace vireo::python
