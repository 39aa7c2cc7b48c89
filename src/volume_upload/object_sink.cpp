/*
 * Turns content into objects keyed by their BLAKE3 hash and stores them through signed upload URLs
 * from the volume service. put_objects builds one reference per object and asks for all URLs in a
 * single RequestUploadURLs call. It pairs each returned item with its object by position, then
 * PUTs the missing ones in parallel. Each PUT can fetch a fresh URL through refresh_upload_url,
 * which repeats the same request for a one-object list. The throttle and progress counter are
 * shared by every transfer of the call.
 */
#include "volume_upload/object_sink.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/logging.h"
#include "common/parallel_for.h"
#include "volume_client/http_body.h"
#include "volume_client/log_targets.h"
#include "volume_client/signed_transfer.h"
#include "volume_client/signed_url.h"
#include "volume_upload/content_hash.h"

namespace vireo::volume_upload {

using volume_client::VolumeClientError;

// Hashes the whole view in one pass, then defers to the two-argument form so keying happens in one
// place.
PlannedObject planned_chunk(SharedBytes bytes) {
  std::string hash = blake3_hex(bytes.view());
  return planned_chunk(std::move(bytes), std::move(hash));
}

PlannedObject planned_chunk(SharedBytes bytes, std::string hash) {
  // The key depends only on the hash, so identical bytes always map to the same object key.
  std::string key = object_key_for(hash);
  return PlannedObject{std::move(key), std::move(hash), std::move(bytes), false};
}

std::expected<std::vector<v2::UploadUrlItem>, VolumeClientError> request_upload_urls(
    const volume_client::VolumeClient& client, const v2::VolumeRef& volume,
    std::vector<v2::UploadedObjectReference> objects, const common::CancellationToken& cancel) {
  v2::RequestUploadUrLsRequest request;
  *request.mutable_volume() = volume;
  // The list is taken by value, so each reference is moved into the request rather than copied.
  for (auto& object : objects) *request.add_objects() = std::move(object);
  auto response = client.rpc_with_volume<v2::RequestUploadUrLsResponse>("RequestUploadURLs", std::move(request),
                                                                        volume_client::RetryByName::no, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  // Copies the repeated field in response order, which callers pair with their objects by index.
  return std::vector<v2::UploadUrlItem>(response->urls().begin(), response->urls().end());
}

std::expected<std::string, VolumeClientError> refresh_upload_url(const volume_client::VolumeClient& client,
                                                                 const v2::VolumeRef& volume,
                                                                 const v2::UploadedObjectReference& object,
                                                                 const common::CancellationToken& cancel) {
  // A one-element list, so the answer holds exactly the URL for this object when the service
  // returns any.
  auto items = request_upload_urls(client, volume, {object}, cancel);
  if (!items) return std::unexpected(std::move(items.error()));
  // Guards the [0] below: an empty answer becomes a transport error instead of an out-of-range
  // read.
  if (items->empty()) return std::unexpected(VolumeClientError::transport("URL refresh returned no items"));
  return std::move(*(*items)[0].mutable_signed_upload_uri());
}

SignedUrlSink::SignedUrlSink(volume_client::VolumeClient client, v2::VolumeRef volume,
                             volume_client::UploadConfig config, std::shared_ptr<volume_client::Throttle> throttle,
                             common::TransferProgress* progress)
    : client_(std::move(client)),
      volume_(std::move(volume)),
      config_(config),
      throttle_(std::move(throttle)),
      progress_(progress) {}

std::expected<std::vector<UploadedRef>, VolumeClientError> SignedUrlSink::put_objects(
    std::vector<PlannedObject> objects, std::uint64_t transfer_concurrency,
    const common::CancellationToken& cancel) const {
  // Returns before any RPC, so an empty batch never contacts the service.
  if (objects.empty()) return std::vector<UploadedRef>{};
  std::vector<v2::UploadedObjectReference> references;
  references.reserve(objects.size());
  for (const PlannedObject& object : objects) {
    references.push_back(to_uploaded_object_reference({object.object_key, object.hash, object.bytes.size(),
                                                       object.is_pack}));
  }
  const auto started = client_.clock()->monotonic_now();
  auto items = request_upload_urls(client_, volume_, references, cancel);
  if (!items) return std::unexpected(std::move(items.error()));
  common::log(common::LogLevel::Debug, volume_client::kUploadLogTarget, [&] {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(client_.clock()->monotonic_now() - started).count();
    return "upload URLs objects=" + std::to_string(objects.size()) + " elapsed_ms=" + std::to_string(elapsed);
  });
  // Items are matched to objects by index, so a count mismatch fails here, before any transfer
  // starts.
  if (items->size() != objects.size()) {
    return std::unexpected(VolumeClientError::transport("RequestUploadURLs returned " + std::to_string(items->size()) +
                                                        " items for " + std::to_string(objects.size()) +
                                                        " objects"));
  }
  return common::parallel_for<UploadedRef, VolumeClientError>(
      objects.size(), std::max<std::uint64_t>(transfer_concurrency, 1), cancel,
      [&](std::size_t i, const common::CancellationToken& item_cancel) -> std::expected<UploadedRef, VolumeClientError> {
        const PlannedObject& object = objects[i];
        UploadedRef ref{object.object_key, object.hash, object.bytes.size(), object.is_pack};
        const v2::UploadUrlItem& item = (*items)[i];
        // A held object is not sent, but its ref is still returned, so the output keeps one entry
        // per input in input order.
        if (item.already_exists()) {
          if (progress_ != nullptr) progress_->add_objects_skipped(1);
          return ref;
        }
        volume_client::SignedTransfer put;
        put.label = object.is_pack ? "upload pack" : "upload chunk";
        put.kind = volume_client::SignedRequestKind::upload;
        put.url = item.signed_upload_uri();
        put.headers = volume_client::octet_stream_headers();
        put.body = volume_client::bytes_body(object.bytes.owner(), object.bytes.view());
        // Copied by value into the refresh closure, so each transfer owns the reference it
        // re-requests.
        const v2::UploadedObjectReference reference = references[i];
        put.refresh = [this, reference](const common::CancellationToken& refresh_cancel) {
          return refresh_upload_url(client_, volume_, reference, refresh_cancel);
        };
        put.throttle = throttle_;
        // A max_chunk_retries of 0 still allows one attempt; the rate-limit budget is passed
        // through unchanged and may be 0.
        put.max_attempts = static_cast<std::size_t>(std::max<std::uint64_t>(config_.max_chunk_retries, 1));
        put.max_backoffs = static_cast<std::size_t>(config_.max_rate_limit_retries);
        auto answer = volume_client::signed_request_with_retry(client_.transport(), std::move(put), *client_.clock(),
                                                               item_cancel);
        if (!answer) return std::unexpected(std::move(answer.error()));
        return ref;
      });
}

}  // namespace vireo::volume_upload
