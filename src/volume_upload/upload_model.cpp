/*
 * Builds the service's protobuf reference for one stored object from its in-memory record.
 */
#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

v2::UploadedObjectReference to_uploaded_object_reference(const UploadedRef& ref) {
  v2::UploadedObjectReference out;
  out.set_object_key(ref.object_key);
  out.set_hash(ref.hash);
  out.set_content_size(ref.size);
  // Any record without the pack flag is reported as a chunk; no other kind is produced.
  out.set_kind(ref.is_pack ? v2::OBJECT_KIND_PACK : v2::OBJECT_KIND_CHUNK);
  return out;
}

}  // namespace vireo::volume_upload
