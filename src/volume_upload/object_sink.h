// Where routed content goes: objects named by their content hash, handed to a sink that stores
// them. `SignedUrlSink` is the real one — it asks the volume service for signed upload URLs (one
// RequestUploadURLs call per list) and PUTs every object the service does not hold yet, through
// the transfer loop with URL refresh, retries and the upload call's shared throttle.
//
//   SignedUrlSink sink(client, client.volume_ref("data"), config, throttle);
//   auto refs = sink.put_objects({planned_chunk(bytes)}, /*transfer_concurrency=*/8, cancel);
//
// Thread safety: a sink may be used by any number of threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/cancellation.h"
#include "common/transfer_progress.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/client.h"
#include "volume_client/error.h"
#include "volume_client/throttle.h"
#include "volume_client/upload_config.h"
#include "volume_upload/shared_bytes.h"
#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

// One object to store.
struct PlannedObject {
  // "<first two characters of hash>/<hash>".
  std::string object_key;
  // BLAKE3 of `bytes`, 64 lower-case hex characters.
  std::string hash;
  SharedBytes bytes;
  bool is_pack = false;
};

// A chunk object for `bytes`: hashed, keyed by the hash, pack flag clear.
[[nodiscard]] PlannedObject planned_chunk(SharedBytes bytes);
// The same for bytes already hashed: `hash` is BLAKE3 of `bytes` in hex.
[[nodiscard]] PlannedObject planned_chunk(SharedBytes bytes, std::string hash);

class ObjectSink {
 public:
  virtual ~ObjectSink() = default;

  // Stores `objects` with at most max(transfer_concurrency, 1) transfers at once; returns one
  // `UploadedRef` per object in the same order, or the first failure. An empty list makes no
  // request.
  [[nodiscard]] virtual std::expected<std::vector<UploadedRef>, volume_client::VolumeClientError> put_objects(
      std::vector<PlannedObject> objects, std::uint64_t transfer_concurrency,
      const common::CancellationToken& cancel) const = 0;
};

// RequestUploadURLs for `objects` (no retry by name); the answer's `urls`, in the request's order.
[[nodiscard]] std::expected<std::vector<v2::UploadUrlItem>, volume_client::VolumeClientError> request_upload_urls(
    const volume_client::VolumeClient& client, const v2::VolumeRef& volume,
    std::vector<v2::UploadedObjectReference> objects, const common::CancellationToken& cancel);

// A fresh signed upload URL for one object: the first item's `signed_upload_uri`, or the transport
// error "URL refresh returned no items".
[[nodiscard]] std::expected<std::string, volume_client::VolumeClientError> refresh_upload_url(
    const volume_client::VolumeClient& client, const v2::VolumeRef& volume,
    const v2::UploadedObjectReference& object, const common::CancellationToken& cancel);

class SignedUrlSink final : public ObjectSink {
 public:
  // REQUIRES: `throttle` is not null; it is shared by every transfer of the upload call.
  // `progress`, when not null, counts the objects the service already held (`objects_skipped`).
  SignedUrlSink(volume_client::VolumeClient client, v2::VolumeRef volume, volume_client::UploadConfig config,
                std::shared_ptr<volume_client::Throttle> throttle, common::TransferProgress* progress = nullptr);

  // One RequestUploadURLs call for all objects (debug "upload URLs objects=<n> elapsed_ms=<ms>");
  // an item count that differs fails with "RequestUploadURLs returned <m> items for <n> objects"
  // before any transfer; items marked `already_exists` are not transferred; the others are PUT
  // with label "upload pack" or "upload chunk", content-type "application/octet-stream", a URL
  // refresh through `refresh_upload_url`, the shared throttle and the configuration's budgets.
  [[nodiscard]] std::expected<std::vector<UploadedRef>, volume_client::VolumeClientError> put_objects(
      std::vector<PlannedObject> objects, std::uint64_t transfer_concurrency,
      const common::CancellationToken& cancel) const override;

 private:
  volume_client::VolumeClient client_;
  v2::VolumeRef volume_;
  volume_client::UploadConfig config_;
  std::shared_ptr<volume_client::Throttle> throttle_;
  common::TransferProgress* progress_;
};

}  // namespace vireo::volume_upload
