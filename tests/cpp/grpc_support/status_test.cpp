#include "grpc_support/status.h"

#include <gtest/gtest.h>

namespace vireo::grpc_support {
namespace {

TEST(GrpcCodeName, EveryCanonicalCodeAndTheRest) {
  struct Case {
    int code;
    const char* name;
  };
  const Case cases[] = {
      {0, "Ok"},          {1, "Cancelled"},         {2, "Unknown"},       {3, "InvalidArgument"},
      {4, "DeadlineExceeded"}, {5, "NotFound"},     {6, "AlreadyExists"}, {7, "PermissionDenied"},
      {8, "ResourceExhausted"}, {9, "FailedPrecondition"}, {10, "Aborted"}, {11, "OutOfRange"},
      {12, "Unimplemented"}, {13, "Internal"},      {14, "Unavailable"},  {15, "DataLoss"},
      {16, "Unauthenticated"}, {17, "Code(17)"},    {-1, "Code(-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(grpc_code_name(c.code), c.name);
  }
}

TEST(GrpcStatus, TextQuotesEveryPart) {
  struct Case {
    const char* name;
    GrpcStatus status;
    const char* text;
  };
  const Case cases[] = {
      {"empty", {0, "", "", {}}, R"(status: Ok, message: "", details: b"", metadata: MetadataMap { headers: {} })"},
      {"escapes",
       {14, std::string("tab\there \"q\" back\\slash nul\0 del\x7f", 33), "\x01z\"", {}},
       R"(status: Unavailable, message: "tab\there \"q\" back\\slash nul\u{0} del\u{7f}", details: b"\x01z\"", )"
       R"(metadata: MetadataMap { headers: {} })"},
      {"UTF-8 kept, combining mark too",
       {5, "caf\xC3\xA9 e\xCC\x81", "\xC3\xA9", {}},
       "status: NotFound, message: \"caf\xC3\xA9 e\xCC\x81\", details: b\"\\xc3\\xa9\", metadata: MetadataMap { "
       "headers: {} }"},
      {"metadata in order",
       {16, "m", "", {{"k", "v"}, {"a\nb", "c\"d"}}},
       R"(status: Unauthenticated, message: "m", details: b"", metadata: MetadataMap { headers: {"k": "v", )"
       R"("a\nb": "c\"d"} })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.text(), c.text);
  }
}

}  // namespace
}  // namespace vireo::grpc_support
