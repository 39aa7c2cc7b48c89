/*
 * Pure helpers for signed object-store requests: upload headers that gain the Azure blob type for
 * matching URLs, and a rewrite of transport errors into a message with a headline, the label and
 * the request kind. is_azure_blob_url looks only at the scheme and authority of the URL.
 */
#include "volume_client/signed_url.h"

#include <string>

namespace vireo::volume_client {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kBlobTypeHeader = "x-ms-blob-type";

constexpr std::string_view kBrowserHeadline =
    "The browser blocked the object-store request before receiving a response. This is usually caused by "
    "object-store configuration, a browser network policy, or an expired signed URL";
constexpr std::string_view kStoreHeadline = "The object-store request failed before receiving a response";

bool is_azure_blob_url(std::string_view url) {
  if (!url.starts_with(kHttpsPrefix)) return false;
  std::string_view rest = url.substr(kHttpsPrefix.size());
  std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  // "acct.blob.core.windows.net:443" becomes "acct.blob.core.windows.net"; any other port stays
  // and fails the match.
  if (authority.size() > 3 && authority.ends_with(":443")) authority.resize(authority.size() - 4);
  for (char& c : authority) {
    // Lowercases ASCII letters only; all other bytes are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The suffix starts with a dot, so a bare "blob.core.windows.net" with no account label does not
  // match.
  return authority.size() >= kAzureBlobHostSuffix.size() && authority.ends_with(kAzureBlobHostSuffix);
}

}  // namespace

std::string_view signed_request_kind_text(SignedRequestKind kind) noexcept {
  switch (kind) {
    case SignedRequestKind::download: return "download";
    case SignedRequestKind::upload: return "upload";
    case SignedRequestKind::make_request: return "make a request";
  }
  // Reached only for a value outside the enumerators, such as a cast from an out-of-range integer.
  return "make a request";
}

HeaderList octet_stream_headers() { return HeaderList{{"content-type", "application/octet-stream"}}; }

HeaderList signed_upload_headers(std::string_view url, HeaderList headers) {
  // An existing "x-ms-blob-type" header is kept whatever its value.
  if (is_azure_blob_url(url) && !headers.find(kBlobTypeHeader)) headers.add(std::string(kBlobTypeHeader), "BlockBlob");
  return headers;
}

VolumeClientError signed_request_transport_error(std::string_view label, SignedRequestKind kind,
                                                 VolumeClientError error) {
  if (!error.is_transport()) return error;
  const std::string& text = error.message();
  // Either substring anywhere in the text selects the browser headline.
  const bool browser = text.find("Failed to fetch") != std::string::npos || text.find("TypeError") != std::string::npos;
  std::string message(browser ? kBrowserHeadline : kStoreHeadline);
  message += ". Client error: ";
  message += label;
  message += " failed while trying to ";
  message += signed_request_kind_text(kind);
  message += ". Original error: ";
  message += text;
  return VolumeClientError::transport(std::move(message));
}

}  // namespace vireo::volume_client
