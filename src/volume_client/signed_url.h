// The pure parts of requests to signed object-store URLs: what kind of request failed, the upload
// headers (including the one Azure Blob Storage requires), and the failure text that tells the
// user what was being moved.
//
//   HeaderList headers = signed_upload_headers(url, octet_stream_headers());
//   ...a send fails with `error`...
//   return signed_request_transport_error("upload pack", SignedRequestKind::upload, error);
//   // transport error: The object-store request failed before receiving a response. Client error:
//   //   upload pack failed while trying to upload. Original error: <the HTTP client's text>
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "volume_client/error.h"
#include "volume_client/http_types.h"

namespace vireo::volume_client {

enum class SignedRequestKind : std::uint8_t { download = 0, upload = 1, make_request = 2 };

// "download", "upload" or "make a request".
[[nodiscard]] std::string_view signed_request_kind_text(SignedRequestKind kind) noexcept;

// The account-host suffix of Azure Blob Storage, whose PUTs must name the blob type.
inline constexpr std::string_view kAzureBlobHostSuffix = ".blob.core.windows.net";

// The headers of an object upload: one pair, "content-type" = "application/octet-stream".
[[nodiscard]] HeaderList octet_stream_headers();

// `headers` for a PUT to `url`. For an "https://" URL whose authority (up to the first '/', '?'
// or '#'; a trailing ":443" dropped; compared in ASCII lower case) ends in the Azure Blob Storage
// suffix, "x-ms-blob-type" = "BlockBlob" is appended last unless a header of that name (ASCII
// case ignored) is already present. Every other URL gets the headers unchanged.
[[nodiscard]] HeaderList signed_upload_headers(std::string_view url, HeaderList headers);

// The error of a signed request that got no answer. A Connect, encoding or decoding error is
// returned unchanged; a transport error with text T becomes the transport error
// "<headline>. Client error: <label> failed while trying to <kind text>. Original error: <T>",
// the headline blaming the browser when T mentions "Failed to fetch" or "TypeError" and the
// object store otherwise.
[[nodiscard]] VolumeClientError signed_request_transport_error(std::string_view label, SignedRequestKind kind,
                                                               VolumeClientError error);

}  // namespace vireo::volume_client
