// A gRPC server on 127.0.0.1 that answers every call, whatever its method, from one scripted
// answer given as raw bytes, so tests can send what no generated service would: undecodable
// messages, an OK without any message, trailing metadata, or no answer until the call ends.
// It records each call's request metadata and deadline.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vireo::testing {

class ScriptedUnaryServer {
 public:
  struct Answer {
    std::optional<std::string> message;  // raw bytes of the response; none: finish without one
    grpc::Status status = grpc::Status::OK;
    std::vector<std::pair<std::string, std::string>> trailing;
    bool hold = false;  // answer nothing until the client cancels or its deadline passes

    static Answer reply(std::string message) { return {std::move(message), grpc::Status::OK, {}, false}; }
    static Answer finish(grpc::Status status, std::vector<std::pair<std::string, std::string>> trailing = {}) {
      return {std::nullopt, std::move(status), std::move(trailing), false};
    }
    static Answer held() { return {std::nullopt, grpc::Status::OK, {}, true}; }
  };
  struct Seen {
    std::multimap<std::string, std::string> metadata;
    std::chrono::system_clock::time_point deadline;
  };

  ScriptedUnaryServer() : service_(this) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  ~ScriptedUnaryServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  [[nodiscard]] const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Blocks until `count` calls have arrived (or a few seconds have passed).
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(ScriptedUnaryServer* owner, grpc::GenericCallbackServerContext* context)
        : owner_(owner), context_(context) {
      StartRead(&request_);
    }
    void OnReadDone(bool) override {
      Answer answer;
      {
        std::lock_guard lock(owner_->mutex_);
        Seen seen;
        for (const auto& [key, value] : context_->client_metadata()) {
          seen.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        }
        seen.deadline = context_->deadline();
        owner_->seen_.push_back(std::move(seen));
        answer = owner_->answer_;
      }
      owner_->arrived_.notify_all();
      if (answer.hold) return;  // OnCancel finishes the call
      for (const auto& [key, value] : answer.trailing) context_->AddTrailingMetadata(key, value);
      status_ = answer.status;
      if (answer.message) {
        grpc::Slice slice(*answer.message);
        response_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&response_);
      } else {
        Finish(status_);
      }
    }
    void OnWriteDone(bool) override { Finish(status_); }
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }

   private:
    ScriptedUnaryServer* owner_;
    grpc::GenericCallbackServerContext* context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    grpc::Status status_;
  };

  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(ScriptedUnaryServer* owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
      return new Reactor(owner_, context);
    }

   private:
    ScriptedUnaryServer* owner_;
  };

  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  Answer answer_;
  std::vector<Seen> seen_;
};

}  // namespace vireo::testing
