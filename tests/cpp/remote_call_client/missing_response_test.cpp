// A unary answer that ends with OK but carries no message, which only a hand-written server can
// produce, is reported as INTERNAL "Missing response message.".
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "remote_call_client/client.h"

namespace vireo::remote_call_client {
namespace {

// Reads the request, then finishes with OK without writing a response.
class SilentReactor final : public grpc::ServerGenericBidiReactor {
 public:
  SilentReactor() { StartRead(&request_); }
  void OnReadDone(bool) override { Finish(grpc::Status::OK); }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer request_;
};

class SilentService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new SilentReactor();
  }
};

TEST(MissingResponse, UnaryCallsWithoutAMessageFail) {
  SilentService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();

  RemoteCallClientConfig config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(port);
  common::CancellationToken token;
  auto client = RemoteCallClient::connect(std::move(config), token);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  const char* kText =
      "gRPC status: status: Internal, message: \"Missing response message.\", details: b\"\", "
      "metadata: MetadataMap { headers: {} }";
  auto call_id = (*client)->enqueue("f", "x", token);
  ASSERT_FALSE(call_id.has_value());
  EXPECT_EQ(call_id.error().display(), kText);
  auto removed = (*client)->purge_all(token);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().display(), kText);
  // A direct call whose stream ends without any message is simply empty.
  auto chunks = (*client)->call_ipc("f", "x", token);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  EXPECT_TRUE(chunks->empty());
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace vireo::remote_call_client
