// The Python dictionaries that VolumeNativeClient methods return for volume service records.
//
// Keys are added in a fixed order (callers and tests rely on it). A key documented "if present"
// is left out when the message field is absent. Times become ints of Unix milliseconds under keys
// ending in `_ms`: seconds x 1000 + nanos / 1,000,000 (integer division), saturating at the
// limits of a signed 64-bit int.
//
// Every function requires the GIL and returns a new reference, or null with a Python error set.
#pragma once

#include <Python.h>

#include <cstdint>

#include "vireo/volume/v2/volume.pb.h"

namespace vireo::python {

namespace v2 = ::vireo::volume::v2;

// Creates the interned key strings once per process. Returns 0, or -1 with an error set.
int init_result_dict_keys();

[[nodiscard]] std::int64_t timestamp_ms(const google::protobuf::Timestamp& time) noexcept;

// volume_id, name, created_at_ms (if present), access_mode, ref, object_store_uri.
PyObject* volume_info_to_dict(const v2::VolumeInfo& info);
// version_id, sequence_number, parent_id (if present), created_at_ms (if present), ref,
// primary_pack_id, commit_id.
PyObject* version_info_to_dict(const v2::VersionInfo& info);
// name, version_id, sequence_number, commit_id, updated_at_ms (if present), parent_version_id
// (always; None when absent).
PyObject* ref_info_to_dict(const v2::RefInfo& info);
// commit_id, result ("pending", "committed", "rebase_required", "aborted", or "unspecified" for 0
// and every other value), version (if present), latest_version (if present), created_at_ms
// (if present). The volume and the intent are not exposed.
PyObject* commit_status_to_dict(const v2::CommitStatus& status);
// One commit status dict per element, in order.
PyObject* commit_statuses_to_pylist(const google::protobuf::RepeatedPtrField<v2::CommitStatus>& statuses);
// path, size, kind, hash, uid, gid, nlink, mode (if present), updated_at_ms (if present).
PyObject* file_info_to_dict(const v2::FileInfo& info);
// name, created_at_ms (if present); the listed volume's id, state and kind are not exposed.
PyObject* listed_volume_to_dict(const v2::ListedVolume& volume);

// Response-level dictionaries of the catalogue methods.
PyObject* create_volume_response_to_dict(const v2::CreateVolumeResponse& response);     // {"volume"?}
PyObject* get_volume_response_to_dict(const v2::GetVolumeResponse& response);           // {"volume"?, "version"?}
PyObject* list_volumes_response_to_dict(const v2::ListVolumesResponse& response);       // {"volumes", "next_cursor"}
PyObject* list_versions_response_to_dict(const v2::ListVolumeVersionsResponse& response);  // {"versions", "next_cursor"}
PyObject* create_ref_response_to_dict(const v2::CreateRefResponse& response);           // {"ref"?}
PyObject* list_refs_response_to_list(const v2::ListRefsResponse& response);             // [ref dict, ...]
PyObject* list_files_response_to_dict(const v2::ListFilesResponse& response);  // {"files", "next_cursor", "version"?}
PyObject* commit_status_response_to_dict(const v2::GetCommitStatusResponse& response);  // {"status"?}

}  // namespace vireo::python
