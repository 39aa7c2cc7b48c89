// Scripted remote call services on 127.0.0.1 for client tests. Hooks decide each answer; every
// call is recorded with its headers.
#pragma once

#include <grpcpp/grpcpp.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vireo/runtime/v1/remote_call.grpc.pb.h"

namespace vireo::testing {

namespace rpc = vireo::runtime::v1;

// An in-process gRPC server on a free local port serves both the queued and the direct remote call
// services. Tests set polls and the enqueue hook before making calls. Every request is recorded
// with its client headers under mutex_ so tests can inspect them afterwards.
class RemoteCallTestServer {
 public:
  using Headers = std::multimap<std::string, std::string>;

  // One recorded request: the method name, the serialized request message and the client metadata.
  struct Seen {
    std::string method;
    std::string request;  // serialized request (the first one for CallFunction)
    Headers headers;
  };

  // Poll answers: each poll takes the next, the last one repeats.
  std::deque<rpc::PollRemoteCallResponse> polls;
  // Runs on a server thread for each enqueue. The default answers call id "id-1" with OK; tests
  // swap in hooks that block until the client cancels.
  std::function<grpc::Status(grpc::ServerContext*, rpc::EnqueueRemoteCallResponse*)> enqueue =
      [](grpc::ServerContext*, rpc::EnqueueRemoteCallResponse* response) {
        response->set_call_id("id-1");
        return grpc::Status::OK;
      };

  // The services receive this before the server starts. Port 0 lets the system pick a free port,
  // which BuildAndStart writes into port_.
  RemoteCallTestServer() : queued_(this), direct_(this) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&queued_);
    builder.RegisterService(&direct_);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels outstanding calls instead of waiting for them, so blocking hooks
  // cannot hang teardown.
  ~RemoteCallTestServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy taken under the lock, so tests can read while server threads keep appending.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // The status is cast from a plain int so tests can send values outside the enum, such as 9 or
  // -2. Each result string becomes one chunk and each error string one error message.
  static rpc::PollRemoteCallResponse poll(int status, std::vector<std::string> results = {}, std::string cursor = "",
                                          std::vector<std::string> errors = {}) {
    rpc::PollRemoteCallResponse response;
    response.set_status(static_cast<rpc::RemoteCallStatus>(status));
    for (auto& r : results) response.add_results()->set_feather_stream(r);
    response.set_cursor(cursor);
    for (auto& e : errors) response.add_errors()->set_message(e);
    return response;
  }

 private:
  // The request is serialized and the metadata copied out of the string_refs before the lock is
  // taken; the multimap keeps duplicate keys.
  void record(const char* method, const google::protobuf::Message& request, grpc::ServerContext* context) {
    Seen seen{method, request.SerializeAsString(), {}};
    for (const auto& [key, value] : context->client_metadata()) {
      seen.headers.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  class Queued final : public rpc::AsyncRemoteCallService::Service {
   public:
    explicit Queued(RemoteCallTestServer* owner) : owner_(owner) {}
    grpc::Status EnqueueRemoteCall(grpc::ServerContext* context, const rpc::EnqueueRemoteCallRequest* request,
                                   rpc::EnqueueRemoteCallResponse* response) override {
      owner_->record("EnqueueRemoteCall", *request, context);
      return owner_->enqueue(context, response);
    }
    // Records the request first, then serves the script under the lock. An empty script answers
    // NOT_FOUND, and the last entry is never popped, so it repeats for every later poll.
    grpc::Status PollRemoteCall(grpc::ServerContext* context, const rpc::PollRemoteCallRequest* request,
                                rpc::PollRemoteCallResponse* response) override {
      owner_->record("PollRemoteCall", *request, context);
      std::lock_guard lock(owner_->mutex_);
      if (owner_->polls.empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such call");
      *response = owner_->polls.front();
      if (owner_->polls.size() > 1) owner_->polls.pop_front();
      return grpc::Status::OK;
    }

   private:
    RemoteCallTestServer* owner_;
  };

  class Direct final : public rpc::RemoteCallService::Service {
   public:
    explicit Direct(RemoteCallTestServer* owner) : owner_(owner) {}
    // Echoes each input chunk back as one response and records every request message the stream
    // delivers.
    grpc::Status CallFunction(grpc::ServerContext* context,
                              grpc::ServerReaderWriter<rpc::CallFunctionResponse, rpc::CallFunctionRequest>* stream) override {
      rpc::CallFunctionRequest request;
      while (stream->Read(&request)) {
        owner_->record("CallFunction", request, context);
        rpc::CallFunctionResponse response;
        response.set_feather_stream(request.input_chunk());
        stream->Write(response);
      }
      return grpc::Status::OK;
    }

   private:
    RemoteCallTestServer* owner_;
  };

  int port_ = 0;
  Queued queued_;
  Direct direct_;
  std::unique_ptr<grpc::Server> server_;
  // Mutable so the const seen() can lock it; it guards seen_ and the poll script while
  // PollRemoteCall reads it.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace vireo::testing
