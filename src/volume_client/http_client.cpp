#include "volume_client/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "common/secret_string.h"
#include "common/trust_store.h"
#include "volume_client/curl_share.h"

namespace vireo::volume_client {
namespace {

// Idle connections kept in the process-wide cache: enough for every worker thread of the process
// to keep one per host warm, few enough to stay far from the descriptor limit.
constexpr long kMaxIdleConnections = 128;
// Bodies up to this size ride with the request head (libcurl sends them in the head's write).
constexpr std::uint64_t kHeadCarriedBody = 64 * 1024;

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
    // The connection cache is shared by every thread, but each multi handle prunes it down to its
    // own limit whenever a transfer ends, by default four connections per easy handle it drives
    // (one here): with more threads than that, each finished transfer would close a warm
    // connection, often its own. The limit is the process's, since the cache is.
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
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

// The state the callbacks share while one transfer runs.
struct Transfer {
  const common::CancellationToken* cancel = nullptr;
  ResponseReceiver* receiver = nullptr;
  // The request body, pulled by position.
  const HttpBodySource* source = nullptr;
  std::uint64_t source_size = 0;
  std::uint64_t source_offset = 0;
  // The answer head being read: the status of the latest status line and the fields after it.
  std::uint16_t status = 0;
  HeaderList headers;
  // A body source or sink error that stopped the transfer; it is the result of the send.
  std::optional<VolumeClientError> failure;

  // Hands the head to the receiver once; false (with `failure` set) when the sink refused it.
  bool deliver_head() {
    if (receiver->has_head()) return true;
    if (auto taken = receiver->head(status, std::move(headers)); !taken) {
      failure = std::move(taken.error());
      return false;
    }
    return true;
  }
};

// The status code of a status line ("HTTP/1.1 206 Partial Content", "HTTP/2 200"), 0 if malformed.
std::uint16_t status_of_line(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  std::uint16_t status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  return status;
}

std::string_view trim_field_value(std::string_view value) {
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  // Optional whitespace around a field value is not part of it.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Trailers after the body are not part of the head.
  if (transfer->receiver->has_head()) return length;
  std::string_view line(data, length);
  // A new status line starts a new header block (after an interim 1xx answer).
  if (line.starts_with("HTTP/")) {
    transfer->status = status_of_line(line);
    transfer->headers = HeaderList();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a block: the head is complete unless this was an interim answer.
    if (transfer->status >= 200 && !transfer->deliver_head()) return 0;
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer->headers.add(std::string(line.substr(0, colon)), std::string(trim_field_value(line.substr(colon + 1))));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer->deliver_head()) return 0;
  if (auto taken = transfer->receiver->body(std::string_view(data, length)); !taken) {
    transfer->failure = std::move(taken.error());
    return 0;  // anything but `length` aborts with CURLE_WRITE_ERROR
  }
  return length;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->source_offset >= transfer->source_size) return 0;
  std::uint64_t left = transfer->source_size - transfer->source_offset;
  std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  auto read = transfer->source->read_at(transfer->source_offset, std::span<char>(buffer, room));
  if (!read) {
    transfer->failure = std::move(read.error());
    return CURL_READFUNC_ABORT;
  }
  if (*read == 0) {
    transfer->failure = VolumeClientError::transport(
        "request body source ended after " + std::to_string(transfer->source_offset) + " of " +
        std::to_string(transfer->source_size) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  std::size_t taken = std::min(*read, room);
  transfer->source_offset += taken;
  return taken;
}

// libcurl rewinds the body when it must send it again (a reused connection that turned out dead).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer->source_size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer->source_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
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

VolumeClientError curl_failure(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return VolumeClientError::transport(error_buffer);
  return VolumeClientError::transport(curl_easy_strerror(code));
}

}  // namespace

HttpClientOptions HttpClientOptions::from_environment(std::string_view root_prefix) {
  HttpClientOptions options;
  common::TrustStore store = common::locate_trust_store(root_prefix);
  options.ca_file = std::move(store.bundle);
  for (const std::string& directory : store.directories) {
    if (!options.ca_dir.empty()) options.ca_dir.push_back(':');
    options.ca_dir.append(directory);
  }
  return options;
}

HttpClient::HttpClient() : HttpClient(HttpClientOptions::from_environment()) {}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  ensure_curl_global_init();
}

std::expected<HttpResponse, VolumeClientError> HttpClient::send_checked(
    const HttpRequest& request, HttpBodySink& sink, const common::CancellationToken& cancel) const {
  HandleLease lease;
  CURL* easy = lease.easy();
  CURLM* multi = lease.multi();
  if (easy == nullptr || multi == nullptr) {
    return std::unexpected(VolumeClientError::transport("could not create an HTTP handle"));
  }
  // Keeps connections, caches and the share; forgets every option of the previous request.
  curl_easy_reset(easy);

  ResponseReceiver receiver(sink);
  Transfer transfer;
  transfer.cancel = &cancel;
  transfer.receiver = &receiver;
  transfer.source = request.body.get();
  transfer.source_size = request.body ? request.body->size() : 0;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  CurlHeaderLines lines;
  bool has_content_type = false;
  for (const Header& header : request.headers) {
    if (header_name_equals(header.first, "content-type")) has_content_type = true;
    if (!lines.add(header_line(header))) {
      return std::unexpected(VolumeClientError::transport("out of memory building request headers"));
    }
  }
  // No "Expect: 100-continue" round trip before large bodies, and no form content type that the
  // caller did not ask for (it would break the signature of a signed upload).
  lines.add("Expect:");
  const HttpMethod method = request.method;
  bool sends_body = method != HttpMethod::get || request.body != nullptr;
  if (sends_body && !has_content_type) lines.add("Content-Type:");

  long stall_seconds = std::max<long>(1, static_cast<long>(options_.stall_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_SHARE, process_curl_share());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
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
  // A proxy's answer to CONNECT is not the server's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options_.ca_file.empty() || !options_.ca_dir.empty()) {
    // A null location switches libcurl's compiled-in one off: it may not exist on this system,
    // and a missing bundle fails every handshake.
    curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.empty() ? nullptr : options_.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, options_.ca_dir.empty() ? nullptr : options_.ca_dir.c_str());
  }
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
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.source_size));
    std::optional<std::string_view> in_memory = request.body ? request.body->contiguous() : std::nullopt;
    if (transfer.source_size == 0) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else if (in_memory && in_memory->size() == transfer.source_size &&
               transfer.source_size <= kHeadCarriedBody) {
      // A small body in memory goes out in the same write as the head: one packet, and the
      // server reads the whole request at once. libcurl reads it from the source's bytes, which
      // outlive the send.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, in_memory->data());
    } else {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
    }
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
        curl_easy_reset(easy);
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
  // Drop the pointers into this frame (error buffer, header lines, transfer) before returning.
  curl_easy_reset(easy);

  if (!finished || (result == CURLE_ABORTED_BY_CALLBACK && cancel.is_cancelled())) {
    return std::unexpected(cancelled_error());
  }
  if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
  if (result != CURLE_OK) return std::unexpected(curl_failure(result, error_buffer));
  if (!receiver.has_head()) {
    // An answer without body whose head never ended in a blank line.
    transfer.status = static_cast<std::uint16_t>(status);
    if (!transfer.deliver_head()) return std::unexpected(std::move(*transfer.failure));
  }
  return receiver.finish();
}

}  // namespace vireo::volume_client
