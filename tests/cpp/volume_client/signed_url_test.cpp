/*
 * Checks the helpers behind signed object-store requests: the text and numbering of each
 * SignedRequestKind, the header list an upload sends, and how a transport failure is reworded.
 * signed_upload_headers runs over a table of URLs that fixes exactly when the x-ms-blob-type
 * header is appended. signed_request_transport_error runs over a table of causes that fixes which
 * message prefix is chosen, and the tests also confirm that errors of other kinds pass through
 * untouched. Each table loop uses SCOPED_TRACE, so a failing row names its input.
 */
#include "volume_client/signed_url.h"

#include <gtest/gtest.h>

#include <string>

namespace vireo::volume_client {
namespace {

// The kind's text fills the "failed while trying to ..." part of the transport error message
// tested below. The numeric values are pinned as well, so reordering the enumerators fails here.
TEST(SignedRequestKindTest, TextsAndNumbering) {
  EXPECT_EQ(signed_request_kind_text(SignedRequestKind::download), "download");
  EXPECT_EQ(signed_request_kind_text(SignedRequestKind::upload), "upload");
  EXPECT_EQ(signed_request_kind_text(SignedRequestKind::make_request), "make a request");
  EXPECT_EQ(static_cast<int>(SignedRequestKind::download), 0);
  EXPECT_EQ(static_cast<int>(SignedRequestKind::upload), 1);
  EXPECT_EQ(static_cast<int>(SignedRequestKind::make_request), 2);
}

// A plain upload starts from exactly one pair, and the blob-type logic below appends to lists like
// it.
TEST(SignedUploadHeadersTest, OctetStreamHeadersAreOnePair) {
  EXPECT_EQ(octet_stream_headers(), (HeaderList{{"content-type", "application/octet-stream"}}));
}

TEST(SignedUploadHeadersTest, AddsTheBlobTypeOnlyForAzureBlobHostsOverHttps) {
  struct Case {
    std::string_view url;
    bool adds;
  };
  // The 22- and 21-character rows mark the boundary. ".blob.core.windows.net" alone passes, while
  // "blob.core.windows.net" without its leading dot does not, so the host must carry the whole
  // dotted suffix. A host that only continues past the suffix, or a suffix that appears only in
  // the path, does not count.
  const Case cases[] = {
      {"https://account.blob.core.windows.net/container/blob?sig=x", true},
      {"https://Account.BLOB.Core.Windows.NET:443/container/blob", true},  // mixed case, explicit 443
      {"https://account.blob.core.windows.net:8443/container/blob", false},
      {"https://account.blob.core.windows.net", true},                       // authority runs to the end
      {"https://account.blob.core.windows.net?comp=block", true},            // ends at '?'
      {"https://account.blob.core.windows.net#frag", true},                  // ends at '#'
      {"https://account.blob.core.windows.net:443", true},
      {"http://account.blob.core.windows.net/container/blob", false},       // plain http
      {"HTTPS://account.blob.core.windows.net/container/blob", false},      // the scheme prefix is exact
      {"https://.blob.core.windows.net/c", true},                           // 22 characters: the suffix alone
      {"https://blob.core.windows.net/c", false},                           // 21 characters
      {"https://account.blob.core.windows.net.evil.example/c", false},
      {"https://store.example/account.blob.core.windows.net", false},       // suffix only in the path
      {"https://s3.amazonaws.com/bucket/key", false},
      {"https://127.0.0.1:9000/o/ab/abcd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Two pairs, one unrelated, so the checks can see that the input order is kept and nothing is
    // dropped.
    HeaderList in{{"content-type", "application/octet-stream"}, {"x-other", "1"}};
    HeaderList out = signed_upload_headers(c.url, in);
    // When the header is added it goes last, after the caller's pairs. Otherwise the list comes
    // back equal to the input.
    if (c.adds) {
      ASSERT_EQ(out.size(), 3u);
      EXPECT_EQ(out[0], in[0]);  // order kept, the new pair last
      EXPECT_EQ(out[1], in[1]);
      EXPECT_EQ(out[2], (Header{"x-ms-blob-type", "BlockBlob"}));
    } else {
      EXPECT_EQ(out, in);
    }
  }
}

// The name check ignores case, so any spelling of x-ms-blob-type stops the BlockBlob default from
// being appended, and the caller's value (here AppendBlob) is kept. An empty list gains just the
// one default pair.
TEST(SignedUploadHeadersTest, KeepsABlobTypeTheCallerAlreadySet) {
  const std::string url = "https://account.blob.core.windows.net/c/b";
  for (std::string_view name : {"x-ms-blob-type", "X-MS-BLOB-TYPE", "X-Ms-Blob-Type"}) {
    SCOPED_TRACE(name);
    HeaderList in{{std::string(name), "AppendBlob"}};
    EXPECT_EQ(signed_upload_headers(url, in), in);
  }
  EXPECT_EQ(signed_upload_headers(url, HeaderList{}), (HeaderList{{"x-ms-blob-type", "BlockBlob"}}));
}

// The message is a prefix, then "Client error: <label> failed while trying to <kind text>.
// Original error: <cause>". The browser-blocked prefix is chosen for a cause containing
// "TypeError", or the text "Failed to fetch" with its capital F. The lower-case row and the empty
// cause get the generic prefix, and the empty cause leaves the message ending in "Original error:
// ".
TEST(SignedRequestTransportErrorTest, WrapsTransportFailuresWithWhatWasBeingMoved) {
  struct Case {
    std::string_view label;
    SignedRequestKind kind;
    std::string_view cause;
    std::string_view expected;
  };
  const Case cases[] = {
      {"upload pack", SignedRequestKind::upload, "Connection reset by peer",
       "The object-store request failed before receiving a response. Client error: upload pack failed while "
       "trying to upload. Original error: Connection reset by peer"},
      {"download chunk", SignedRequestKind::download, "TypeError: Failed to fetch",
       "The browser blocked the object-store request before receiving a response. This is usually caused by "
       "object-store configuration, a browser network policy, or an expired signed URL. Client error: download "
       "chunk failed while trying to download. Original error: TypeError: Failed to fetch"},
      {"remote source", SignedRequestKind::make_request, "x TypeError y",
       "The browser blocked the object-store request before receiving a response. This is usually caused by "
       "object-store configuration, a browser network policy, or an expired signed URL. Client error: remote "
       "source failed while trying to make a request. Original error: x TypeError y"},
      {"upload chunk", SignedRequestKind::upload, "Failed to fetch",
       "The browser blocked the object-store request before receiving a response. This is usually caused by "
       "object-store configuration, a browser network policy, or an expired signed URL. Client error: upload "
       "chunk failed while trying to upload. Original error: Failed to fetch"},
      {"upload chunk", SignedRequestKind::upload, "failed to fetch (lower case)",
       "The object-store request failed before receiving a response. Client error: upload chunk failed while "
       "trying to upload. Original error: failed to fetch (lower case)"},
      {"upload intent", SignedRequestKind::upload, "",
       "The object-store request failed before receiving a response. Client error: upload intent failed while "
       "trying to upload. Original error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    VolumeClientError wrapped =
        signed_request_transport_error(c.label, c.kind, VolumeClientError::transport(std::string(c.cause)));
    // The wrapped error keeps the transport kind; only its message changes.
    EXPECT_TRUE(wrapped.is_transport());
    EXPECT_EQ(wrapped.message(), c.expected);
  }
  // to_string() puts "transport error: " in front of the reworded message.
  EXPECT_EQ(signed_request_transport_error("upload pack", SignedRequestKind::upload,
                                           VolumeClientError::transport("Connection reset by peer"))
                .to_string(),
            "transport error: The object-store request failed before receiving a response. Client error: upload "
            "pack failed while trying to upload. Original error: Connection reset by peer");
}

// Only transport errors are rewritten. Connect, encoding and decoding errors come back equal to
// the input, even when their text holds "TypeError" or "Failed to fetch".
TEST(SignedRequestTransportErrorTest, OtherKindsPassThroughUnchanged) {
  const VolumeClientError errors[] = {
      VolumeClientError::connect(ConnectCode::unavailable, "TypeError in service"),
      VolumeClientError::encoding("bad request"),
      VolumeClientError::decoding("Failed to fetch"),
  };
  for (const auto& error : errors) {
    SCOPED_TRACE(error.to_string());
    EXPECT_EQ(signed_request_transport_error("upload chunk", SignedRequestKind::upload, error), error);
  }
}

}  // namespace
}  // namespace vireo::volume_client
