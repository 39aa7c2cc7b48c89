/*
 * Compares sizes against the 64 MiB object limit. A single object over the limit gives a transport
 * error, and an upload configuration over it gives an InvalidArgument error.
 */
#include "volume_upload/object_limits.h"

#include <string>

namespace vireo::volume_upload {

using volume_client::ConnectCode;
using volume_client::VolumeClientError;

std::expected<void, VolumeClientError> check_object_size(std::uint64_t size) {
  // The bound is inclusive: 67,108,864 bytes passes and 67,108,865 fails.
  if (size <= kMaxObjectSize) return {};
  return std::unexpected(VolumeClientError::transport("content object of " + std::to_string(size) +
                                                      " bytes exceeds the " + std::to_string(kMaxObjectSize) +
                                                      " byte maximum object size"));
}

std::expected<void, VolumeClientError> check_upload_object_limits(const volume_client::UploadConfig& config) {
  // The keys are checked in this order, and the first key over the limit is the one reported. A
  // value equal to the limit passes.
  const std::pair<const char*, std::uint64_t> limits[] = {{"chunk_size", config.chunk_size},
                                                          {"max_pack_bytes", config.max_pack_bytes}};
  for (auto [key, value] : limits) {
    if (value > kMaxObjectSize) {
      return std::unexpected(VolumeClientError::connect(
          ConnectCode::invalid_argument, std::string("upload ") + key + " of " + std::to_string(value) +
                                             " bytes exceeds the " + std::to_string(kMaxObjectSize) +
                                             " byte maximum object size"));
    }
  }
  return {};
}

}  // namespace vireo::volume_upload
