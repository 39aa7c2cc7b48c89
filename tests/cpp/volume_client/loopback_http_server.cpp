/*
 * Runs a scripted HTTP/1.1 server for tests on the loopback interface, listening on a
 * kernel-chosen port. The constructor binds the socket and starts accept_loop, which hands each
 * accepted connection to its own serve thread. serve parses each request head and its
 * Content-Length body, records the request under mutex_, asks the handler for a reply and writes
 * it, then loops to handle keep-alive. mutex_ guards requests_, open_fds_ and threads_. The
 * destructor stops accepting, shuts down every open connection and joins all threads.
 */
#include "loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vireo::volume_client::testing {
namespace {

// Compares ASCII letters without regard to case. The cast to unsigned char keeps bytes above 127
// away from a negative argument to tolower.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Supplies only the reason phrase for the status line. Codes not listed get the generic "Status".
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 403: return "Forbidden";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send may accept fewer bytes than offered. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and the function returns false on an error or on zero bytes
// sent.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Returns the first matching header, so a repeated header yields its earliest value.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back into
// port_.
LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("loopback server: bind/listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The acceptor starts only after port_ is set, so url() is valid as soon as construction ends.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set before the shutdown so that the failing accept makes accept_loop return. The
// acceptor is joined before threads_ is taken, so no connection can be added after the swap. The
// threads are joined outside the lock because serve takes mutex_ when it exits.
LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    // An accept failure while the server is running is retried. During shutdown it ends the loop.
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    // The fd and its thread are registered under one lock, so the destructor sees both or neither.
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string buffer;
  char chunk[65536];
  // fill appends up to 64 KiB to buffer and returns false on end of stream or on an error, which
  // ends the connection.
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while (true) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    {
      RecordedRequest request;
      std::string_view head(buffer.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      // Splits the request line at its first two spaces. For example, "GET /o?x HTTP/1.1" gives
      // the method "GET" and the target "/o?x".
      std::size_t sp1 = request_line.find(' ');
      std::size_t sp2 = request_line.find(' ', sp1 + 1);
      request.method = std::string(request_line.substr(0, sp1));
      request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t content_length = 0;
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string_view::npos) next = head.size();
        std::string_view line = head.substr(pos, next - pos);
        std::size_t colon = line.find(':');
        std::string name(line.substr(0, colon));
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // Only Content-Length sizes the body, so a request without it is read as having an empty
        // body.
        if (iequals(name, "content-length")) content_length = std::stoul(std::string(value));
        request.headers.emplace_back(std::move(name), std::string(value));
        pos = next + 2;
      }
      // The body starts after the four-byte blank line. For example, a head_end of 40 puts the
      // body at 44.
      std::size_t body_start = head_end + 4;
      while (buffer.size() < body_start + content_length) {
        if (!fill()) goto done;
      }
      request.body = buffer.substr(body_start, content_length);
      // Only this request's bytes are erased, so a pipelined next request stays in buffer for the
      // next loop.
      buffer.erase(0, body_start + content_length);
      {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so requests() includes it even when the
        // reply is a reset.
        requests_.push_back(request);
      }
      ScriptedReply reply = handler_(request);
      if (reply.reset) goto done;
      // Interim text is written verbatim ahead of the final status line.
      std::string out = reply.interim;
      out += "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
      for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
      if (reply.chunk_size > 0) {
        out += "transfer-encoding: chunked\r\n\r\n";
        // Each chunk is prefixed by its size in hex. For example, a 10-byte body with chunk_size 4
        // sends chunks of 4, 4 and 2 bytes, then the terminating zero chunk.
        for (std::size_t at = 0; at < reply.body.size(); at += reply.chunk_size) {
          std::string_view chunk = std::string_view(reply.body).substr(at, reply.chunk_size);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
          out.append(size).append(chunk).append("\r\n");
        }
        out += "0\r\n\r\n";
      } else {
        out += "content-length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        // cut_after announces the full length but sends only a prefix, and the connection is then
        // closed further down so the client sees a short body.
        out += std::string_view(reply.body).substr(0, reply.cut_after.value_or(reply.body.size()));
      }
      if (!send_all(fd, out)) goto done;
      if (reply.cut_after) goto done;
    }
  }
// The fd is dropped from open_fds_ under the lock before it is closed, so the destructor never
// shuts down a number that has already been closed.
done:
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace vireo::volume_client::testing
