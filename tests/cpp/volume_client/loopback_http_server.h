// A small scripted HTTP/1.1 server on 127.0.0.1 for transport and client tests.
//
//   LoopbackHttpServer server([](const RecordedRequest& request) {
//     return ScriptedReply{200, {{"content-type", "application/proto"}}, "..."};
//   });
//   std::string url = server.url() + "/api/...";
//   server.requests();   // every request received, in arrival order
//
// Each connection runs on its own thread (keep-alive supported), so concurrent clients are served
// concurrently. The handler runs on those threads and must be thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vireo::volume_client::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;

  // The path of the target without its query.
  [[nodiscard]] std::string path() const { return target.substr(0, target.find('?')); }
  // The first value of a header (name compared ignoring ASCII case), or "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool has_header(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection without answering.
  bool reset = false;
  // Sent verbatim before the answer: interim answers such as "HTTP/1.1 103 Early Hints\r\n...\r\n\r\n".
  std::string interim{};
  // Send the body with chunked transfer coding, in chunks of this many bytes (0: content-length).
  std::size_t chunk_size = 0;
  // Announce the whole body but close the connection after this many of its bytes.
  std::optional<std::size_t> cut_after{};
};

// Closes the connection without answering.
inline ScriptedReply reset_reply() {
  ScriptedReply reply;
  reply.reset = true;
  return reply;
}

class LoopbackHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  explicit LoopbackHttpServer(Handler handler);
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  // Connections accepted so far (to observe connection reuse).
  [[nodiscard]] std::size_t connection_count() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vireo::volume_client::testing
