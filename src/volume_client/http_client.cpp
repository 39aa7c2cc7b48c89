#include "volume_client/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/secret_string.h"
#include "volume_client/curl_share.h"
#include "volume_client/retry_after.h"

namespace vireo::volume_client {
namespace {

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// One easy handle and the multi handle that drives it, reused by every request of one thread.
// Driving the easy handle through a multi handle lets a cancellation wake the wait at once
// (curl_multi_wakeup) instead of at the next progress tick.
struct ThreadHandles {
  EasyPtr easy{nullptr, &curl_easy_cleanup};
  MultiPtr multi{nullptr, &curl_multi_cleanup};
  pid_t pid = 0;
  bool in_use = false;

  ThreadHandles() = default;
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;
  ~ThreadHandles() {
    // Handles inherited through fork share sockets with the parent: leave them alone.
    if (pid != getpid()) {
      (void)easy.release();
      (void)multi.release();
    }
  }

  bool ready() const { return easy && multi && pid == getpid(); }

  void create() {
    if (easy || multi) {  // a stale pair from before a fork
      (void)easy.release();
      (void)multi.release();
    }
    ensure_curl_global_init();
    easy.reset(curl_easy_init());
    multi.reset(curl_multi_init());
    pid = getpid();
  }
};

thread_local ThreadHandles t_handles;

// Borrows this thread's handles, or a private pair when they are busy (a nested request).
class HandleLease {
 public:
  HandleLease() {
    if (!t_handles.in_use) {
      if (!t_handles.ready()) t_handles.create();
      t_handles.in_use = true;
      handles_ = &t_handles;
    } else {
      own_.create();
      handles_ = &own_;
    }
  }
  ~HandleLease() {
    if (handles_ == &t_handles) t_handles.in_use = false;
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  CURL* easy() const { return handles_->easy.get(); }
  CURLM* multi() const { return handles_->multi.get(); }

 private:
  ThreadHandles own_;
  ThreadHandles* handles_ = nullptr;
};

// A curl header list whose lines (which carry credentials) are wiped before they are freed.
class CurlHeaderLines {
 public:
  CurlHeaderLines() = default;
  CurlHeaderLines(const CurlHeaderLines&) = delete;
  CurlHeaderLines& operator=(const CurlHeaderLines&) = delete;
  ~CurlHeaderLines() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) {
      common::secure_wipe(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list_);
  }

  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What the callbacks collect while a transfer runs.
struct Transfer {
  const common::CancellationToken* cancel = nullptr;
  std::string body;
  std::optional<std::uint64_t> retry_after_ms;
  bool saw_retry_after = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line starts a new header block (after an interim 1xx answer).
  if (line.starts_with("HTTP/")) {
    transfer->retry_after_ms.reset();
    transfer->saw_retry_after = false;
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || transfer->saw_retry_after) return size * count;
  if (!header_name_equals(line.substr(0, colon), "retry-after")) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  // Optional whitespace around a field value is not part of it.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer->saw_retry_after = true;
  transfer->retry_after_ms = parse_retry_after_ms(value);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->cancel->is_cancelled() ? 1 : 0;
}

std::string header_line(const Header& header) {
  // "name:" would remove a header in libcurl; "name;" sends it with an empty value.
  if (header.second.empty()) return header.first + ";";
  std::string line;
  line.reserve(header.first.size() + 2 + header.second.size());
  line.append(header.first).append(": ").append(header.second);
  return line;
}

// A header name fit to quote in an error: its printable ASCII only, never its value.
std::string header_name_for_error(std::string_view name) {
  std::string shown = "\"";
  for (char c : name) shown += (c >= 32 && c < 127) ? c : '?';
  return shown + "\"";
}

VolumeClientError curl_failure(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return VolumeClientError::transport(error_buffer);
  return VolumeClientError::transport(curl_easy_strerror(code));
}

}  // namespace

HttpClientOptions HttpClientOptions::from_environment() {
  HttpClientOptions options;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    options.ca_file = file;
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    options.ca_dir = dir;
  }
  return options;
}

HttpClient::HttpClient() : HttpClient(HttpClientOptions::from_environment()) {}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  ensure_curl_global_init();
}

std::expected<HttpResponse, VolumeClientError> HttpClient::send(
    HttpMethod method, const std::string& url, const HeaderList& headers,
    std::optional<std::string_view> body, const common::CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  if (url.find('\0') != std::string::npos) {
    return std::unexpected(VolumeClientError::transport("URL contains a NUL character"));
  }
  for (const Header& header : headers) {
    if (breaks_header_line(header.first) || breaks_header_line(header.second)) {
      return std::unexpected(
          VolumeClientError::transport("header " + header_name_for_error(header.first) +
                                       " contains a line break or NUL character"));
    }
  }
  HandleLease lease;
  CURL* easy = lease.easy();
  CURLM* multi = lease.multi();
  if (easy == nullptr || multi == nullptr) {
    return std::unexpected(VolumeClientError::transport("could not create an HTTP handle"));
  }
  // Keeps connections, caches and the share; forgets every option of the previous request.
  curl_easy_reset(easy);

  Transfer transfer;
  transfer.cancel = &cancel;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  CurlHeaderLines lines;
  bool has_content_type = false;
  for (const Header& header : headers) {
    if (header_name_equals(header.first, "content-type")) has_content_type = true;
    if (!lines.add(header_line(header))) {
      return std::unexpected(VolumeClientError::transport("out of memory building request headers"));
    }
  }
  // No "Expect: 100-continue" round trip before large bodies, and no form content type that the
  // caller did not ask for (it would break the signature of a signed upload).
  lines.add("Expect:");
  bool sends_body = method != HttpMethod::get || body.has_value();
  if (sends_body && !has_content_type) lines.add("Content-Type:");

  long stall_seconds = std::max<long>(1, static_cast<long>(options_.stall_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SHARE, process_curl_share());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Only the web: an endpoint or a signed URL naming file://, dict://, gopher:// and the like must
  // not make this client read local files or talk other protocols to internal hosts.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.ca_dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, options_.ca_dir.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines.get());

  if (sends_body) {
    std::string_view payload = body.value_or(std::string_view());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.empty() ? "" : payload.data());
    if (method == HttpMethod::put) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    if (method == HttpMethod::get) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    return std::unexpected(VolumeClientError::transport(curl_multi_strerror(added)));
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    auto wake = cancel.on_cancel([multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      CURLMcode performed = curl_multi_perform(multi, &running);
      if (performed != CURLM_OK) {
        curl_multi_remove_handle(multi, easy);
        return std::unexpected(VolumeClientError::transport(curl_multi_strerror(performed)));
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
          finished = true;
        }
      }
      if (finished || cancel.is_cancelled()) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Drop the pointers into this frame (error buffer, header lines, body) before returning.
  curl_easy_reset(easy);

  if (!finished || (result == CURLE_ABORTED_BY_CALLBACK && cancel.is_cancelled())) {
    return std::unexpected(cancelled_error());
  }
  if (result != CURLE_OK) return std::unexpected(curl_failure(result, error_buffer));
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(status);
  response.retry_after_ms = transfer.retry_after_ms;
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace vireo::volume_client
