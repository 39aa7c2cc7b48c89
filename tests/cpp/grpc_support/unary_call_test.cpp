/*
 * Drives unary_call against a ScriptedUnaryServer that answers each call as scripted. The tests
 * check how replies, undecodable bytes, bare statuses, deadlines, headers and cancellation turn
 * into either the decoded value or a GrpcStatus. The fixture sends the same StringValue request to
 * one fixed method over the server's channel, so each test scripts only the answer and the call's
 * headers, deadline and token. Failures are checked field by field: numeric code, message, details
 * bytes and metadata.
 */
#include "grpc_support/unary_call.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <thread>

#include "scripted_unary_server.h"

namespace vireo::grpc_support {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;
using testing::ScriptedUnaryServer;
using Answer = ScriptedUnaryServer::Answer;

// Builds a StringValue holding text; tests serialize it to script a reply, and also use it as the
// request.
StringValue text_message(const std::string& text) {
  StringValue message;
  message.set_value(text);
  return message;
}

class UnaryCall : public ::testing::Test {
 protected:
  // Every test sends the same request, so the defaults cover the plain case: no headers, no
  // deadline and a default-constructed token.
  std::expected<StringValue, GrpcStatus> call(const HeaderMap& headers = {}, Deadline deadline = std::nullopt,
                                              const common::CancellationToken& cancel = {}) {
    return unary_call<StringValue>(server_.channel(), method_, text_message("request"), headers, deadline, cancel);
  }

  ScriptedUnaryServer server_;
  // Built from server_.channel(), so server_ must be declared before method_, since members
  // initialize in declaration order.
  grpc::internal::RpcMethod method_{"/test.Echo/Say", grpc::internal::RpcMethod::NORMAL_RPC, server_.channel()};
};

TEST_F(UnaryCall, OutcomesOfAnsweredCalls) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<std::string> value;  // the decoded response, or none for a failure
    GrpcStatus status;                 // the failure
  };
  // Codes are gRPC's numeric values: 13 is INTERNAL, 12 UNIMPLEMENTED, 5 NOT_FOUND. An OK status
  // with no message is not a success but becomes 12 with gRPC's own text.
  const Case cases[] = {
      {"a message", Answer::reply(text_message("hello").SerializeAsString()), "hello", {}},
      {"an empty message", Answer::reply(""), "", {}},
      // Field 1 announced with a length past the end of the bytes.
      {"undecodable", Answer::reply(std::string("\x0a\x05hi", 4)), std::nullopt, {13, "failed to decode StringValue", "", {}}},
      {"no message keeps gRPC's own status",
       Answer::finish(grpc::Status::OK),
       std::nullopt,
       {12, "No message returned for unary request", "", {}}},
      {"a status with details and trailing metadata",
       Answer::finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone", "\x01\x02"), {{"x-a", "1"}, {"x-b", "2"}}),
       std::nullopt,
       {5, "gone", "\x01\x02", {{"x-a", "1"}, {"x-b", "2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.answer(c.answer);
    auto response = call();
    // A success case ends here, and its status fields are never consulted.
    if (c.value) {
      ASSERT_TRUE(response.has_value()) << response.error().text();
      EXPECT_EQ(response->value(), *c.value);
      continue;
    }
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, c.status.code);
    EXPECT_EQ(response.error().message, c.status.message);
    EXPECT_EQ(response.error().details, c.status.details);
    // Only x- entries are kept, in the order received, and that order must match the case's list.
    std::vector<std::pair<std::string, std::string>> trailing;
    for (const auto& entry : response.error().metadata) {
      if (entry.first.starts_with("x-")) trailing.push_back(entry);  // gRPC may add its own
    }
    EXPECT_EQ(trailing, c.status.metadata);
  }
}

TEST_F(UnaryCall, SendsTheHeadersAndTheDeadline) {
  server_.answer(Answer::reply(text_message("ok").SerializeAsString()));
  HeaderMap headers;
  headers.set("authorization", "Bearer t");
  headers.set("x-trace", "7");
  // Taken before the call, so the lower bound also covers the time spent building the deadline;
  // 25s against 30s leaves slack for a slow run.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(call(headers, deadline_after(30s)).has_value());
  // A second call with no headers and no deadline checks that nothing carries over from the first.
  ASSERT_TRUE(call().has_value());

  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].metadata.find("authorization")->second, "Bearer t");
  EXPECT_EQ(seen[0].metadata.find("x-trace")->second, "7");
  EXPECT_GE(seen[0].deadline, before + 25s);
  EXPECT_LE(seen[0].deadline, std::chrono::system_clock::now() + 31s);
  EXPECT_EQ(seen[1].metadata.count("x-trace"), 0u);
  // With no deadline the server sees one more than a year ahead, which the test treats as none.
  EXPECT_GT(seen[1].deadline, std::chrono::system_clock::now() + std::chrono::hours(24 * 365));  // none set
}

TEST_F(UnaryCall, CancellationEndsACallInFlight) {
  // A held answer keeps the call open with no reply, so only the token or the deadline can end it.
  server_.answer(Answer::held());
  common::CancellationToken cancel;
  // Waiting until the server holds the call makes this a cancellation in flight, not one before
  // sending.
  std::thread canceller([&] {
    server_.wait_for_calls(1);
    cancel.cancel();
  });
  auto response = call({}, deadline_after(20s), cancel);  // the deadline only bounds a failing test
  // Joined before any assertion, because the thread captures cancel and server_ by reference and
  // an early ASSERT return would leave it running.
  canceller.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, static_cast<int>(grpc::StatusCode::CANCELLED));
}

TEST_F(UnaryCall, ACancelledTokenStopsTheCallBeforeItIsAnswered) {
  server_.answer(Answer::reply(text_message("late").SerializeAsString()));
  common::CancellationToken cancel;
  // Cancelled before the call starts, while the answer is a normal reply, so a CANCELLED code
  // shows the token ended the call first.
  cancel.cancel();
  auto response = call({}, deadline_after(20s), cancel);  // the deadline only bounds a failing test
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, static_cast<int>(grpc::StatusCode::CANCELLED));
}

TEST_F(UnaryCall, DeadlineEndsAHeldCall) {
  server_.answer(Answer::held());
  // Against a held call, the 100ms deadline is the only way the call can end.
  auto response = call({}, deadline_after(100ms));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
}

TEST(DeadlineAfter, OverflowMeansNoDeadline) {
  // Adding the largest duration to now overflows, and the result is no deadline at all.
  EXPECT_FALSE(deadline_after(std::chrono::nanoseconds::max()).has_value());
  const auto deadline = deadline_after(2s);
  ASSERT_TRUE(deadline.has_value());
  // The deadline must lie more than 1s beyond the current time, leaving one second of the 2s for
  // slack.
  EXPECT_GT(*deadline, std::chrono::system_clock::now() + 1s);
}

}  // namespace
}  // namespace vireo::grpc_support
