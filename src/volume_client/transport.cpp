#include "volume_client/transport.h"

#include "volume_client/connect_error.h"

namespace vireo::volume_client {

HttpTransport::HttpTransport() : client_(std::make_shared<const HttpClient>()) {}

HttpTransport::HttpTransport(std::shared_ptr<const HttpClient> client) : client_(std::move(client)) {
  if (!client_) client_ = std::make_shared<const HttpClient>();
}

std::expected<HttpResponse, VolumeClientError> HttpTransport::request_with_vireo_credentials(
    HttpMethod method, const std::string& url, const HeaderList& headers,
    std::optional<std::string_view> body, const common::CancellationToken& cancel) const {
  return client_->send(method, url, headers, body, cancel);
}

std::expected<std::string, VolumeClientError> HttpTransport::connect_unary(
    const std::string& url, std::string_view body, const HeaderList& headers,
    const common::CancellationToken& cancel) const {
  HeaderList all{{"content-type", "application/proto"}, {"connect-protocol-version", "1"}};
  all.append(headers);
  auto response = request(HttpMethod::post, url, all, body, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status >= 200 && response->status <= 299) return std::move(response->body);
  return std::unexpected(VolumeClientError::connect(parse_connect_error(response->status, response->body)));
}

}  // namespace vireo::volume_client
