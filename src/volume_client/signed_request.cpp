/*
 * Sends signed-URL requests through the transport's HTTP client, first taking a permit from the
 * transport's signed-URL limiter when it has one. take_permit turns a refused acquire into an
 * error: a closed limiter gives the transport error kSignedUrlLimiterClosed, and every other
 * refusal gives cancelled_error(). Each request function keeps the permit in a local, so the
 * permit is released when that function returns, after the transport call has finished.
 * upload_signed_url builds a PUT with the upload headers and takes the same path.
 */
#include "volume_client/signed_request.h"

#include <optional>

#include "common/semaphore.h"
#include "volume_client/signed_url.h"

namespace vireo::volume_client {
namespace {

// A permit of the transport's limiter, or nothing to hold when it has none.
std::expected<std::optional<common::Semaphore::Permit>, VolumeClientError> take_permit(
    const HttpTransport& transport, const common::CancellationToken& cancel) {
  const auto& limiter = transport.signed_url_limiter();
  // A transport without a limiter gets a success that holds no permit, so its requests are not
  // limited in number.
  if (!limiter) return std::optional<common::Semaphore::Permit>{};
  auto permit = limiter->acquire(cancel);
  if (permit) return std::optional<common::Semaphore::Permit>(std::move(*permit));
  // Only a closed limiter gets its own message; any other acquire error is reported as
  // cancellation.
  if (permit.error() == common::AcquireError::closed) {
    return std::unexpected(VolumeClientError::transport(std::string(kSignedUrlLimiterClosed)));
  }
  return std::unexpected(cancelled_error());
}

}  // namespace

std::expected<HttpResponse, VolumeClientError> request_signed_url(const HttpTransport& transport,
                                                                  const HttpRequest& request,
                                                                  const common::CancellationToken& cancel) {
  auto permit = take_permit(transport, cancel);
  // Returns before anything is sent when no permit was taken; otherwise `permit` stays alive until
  // the transport call below returns.
  if (!permit) return std::unexpected(std::move(permit.error()));
  return transport.request(request, cancel);
}

std::expected<HttpResponse, VolumeClientError> request_signed_url(const HttpTransport& transport,
                                                                  const HttpRequest& request, HttpBodySink& sink,
                                                                  const common::CancellationToken& cancel) {
  auto permit = take_permit(transport, cancel);
  if (!permit) return std::unexpected(std::move(permit.error()));
  // The permit goes when this returns: after the body was read to its end or the send failed.
  return transport.request(request, sink, cancel);
}

std::expected<HttpResponse, VolumeClientError> upload_signed_url(const HttpTransport& transport,
                                                                 const std::string& url, HeaderList headers,
                                                                 std::shared_ptr<const HttpBodySource> body,
                                                                 const common::CancellationToken& cancel) {
  // The headers come from the URL, so a PUT to an Azure Blob URL gains "x-ms-blob-type" here.
  HttpRequest put{HttpMethod::put, url, signed_upload_headers(url, std::move(headers)), std::move(body)};
  return request_signed_url(transport, put, cancel);
}

HttpTransport with_signed_url_concurrency(const HttpTransport& transport, std::size_t n) {
  // Each call makes a new semaphore of `n` permits, so two calls never share one limit.
  return transport.with_signed_url_limiter(std::make_shared<common::Semaphore>(n));
}

}  // namespace vireo::volume_client
