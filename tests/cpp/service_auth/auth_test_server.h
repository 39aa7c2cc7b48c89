// A scripted auth service on 127.0.0.1 for tests: answers GetInternalWorkingToken from a queue of
// responses or statuses (the last one repeats) and records each request with its headers.
#pragma once

#include <grpcpp/grpcpp.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vireo/server/v1/auth.grpc.pb.h"

namespace vireo::testing {

// Serves AuthService on its own gRPC server, started in the constructor. Handler threads and test
// threads share the answer queue, the delay and the request log under mutex_.
class AuthTestServer final : public vireo::server::v1::AuthService::Service {
 public:
  using Response = vireo::server::v1::GetInternalWorkingTokenResponse;
  using Answer = std::variant<Response, grpc::Status>;

  // One recorded request: its permission list in order and every client metadata entry, kept in a
  // multimap because a key may repeat.
  struct Seen {
    std::vector<int> permissions;
    std::multimap<std::string, std::string> headers;
  };

  AuthTestServer() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, and gRPC writes the chosen number into port_ once
    // BuildAndStart has run.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now makes Shutdown cancel calls still in flight, such as one sleeping before a
  // delayed answer, instead of waiting for them.
  ~AuthTestServer() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    // Replaces any queue left over. An empty list makes every later call fail with UNAVAILABLE.
    answers_.assign(answers.begin(), answers.end());
  }

  // Each answer is given only after this pause (for deadline tests).
  void delay_answers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }

  // Returns a copy taken under the lock, so callers can read it while calls keep arriving.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static Response token(const std::string& access_token, std::int64_t seconds, std::int32_t nanos = 0) {
    Response response;
    response.set_access_token(access_token);
    response.mutable_expires_at()->set_seconds(seconds);
    response.mutable_expires_at()->set_nanos(nanos);
    (*response.mutable_engines())["e"] = "x";  // decoded and dropped by the client
    return response;
  }

  grpc::Status GetInternalWorkingToken(grpc::ServerContext* context,
                                       const vireo::server::v1::GetInternalWorkingTokenRequest* request,
                                       Response* response) override {
    Answer answer;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      // The request is logged before the queue is checked, so even unanswered calls show up in
      // seen().
      Seen seen{{request->requested_permissions().begin(), request->requested_permissions().end()}, {}};
      for (const auto& [key, value] : context->client_metadata()) {
        seen.headers.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
      seen_.push_back(std::move(seen));
      if (answers_.empty()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer scripted");
      answer = answers_.front();
      // The last answer is never popped, so it repeats for every later call.
      if (answers_.size() > 1) answers_.pop_front();
      delay = delay_;
    }
    // The pause runs after the lock is released, so a delayed answer blocks neither other calls
    // nor seen().
    std::this_thread::sleep_for(delay);
    if (auto* status = std::get_if<grpc::Status>(&answer)) return *status;
    *response = std::get<Response>(answer);
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::chrono::milliseconds delay_{0};
  std::vector<Seen> seen_;
};

}  // namespace vireo::testing
