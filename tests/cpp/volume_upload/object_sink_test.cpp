// The signed-URL sink against the scripted sender: one RequestUploadURLs call per object list,
// objects the service holds are not transferred, PUTs carry the object bytes with the octet-stream
// type, a short URL list fails before any transfer, and a rejected URL is refreshed for its object.
#include "volume_upload/object_sink.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/manual_clock.h"
#include "common/secret_string.h"
#include "fake_http_sender.h"
#include "volume_upload/content_hash.h"

namespace vireo::volume_upload {
namespace {

using volume_client::BearerSession;
using volume_client::HttpMethod;
using volume_client::VolumeClient;
using volume_client::VolumeClientError;
using volume_client::testing::answer;
using volume_client::testing::FakeAnswer;
using volume_client::testing::FakeHttpSender;
using volume_client::testing::SentRequest;

// Requests are recognised by this suffix of their URL.
constexpr std::string_view kUrlsPath = "/vireo.volume.v2.VolumeService/RequestUploadURLs";

class ObjectSinkTest : public ::testing::Test {
 protected:
  // The client has a placeholder bearer token, sends through the fake sender and uses the manual
  // clock.
  VolumeClient client() {
    return VolumeClient("https://volumes.test/api", BearerSession(common::SecretString(std::string_view("t"))))
        .clone_with_transport(volume_client::HttpTransport(sender_))
        .with_clock(clock_);
  }
  // The sink targets volume "vol", and its throttle shares the fixture's clock and cancellation
  // token.
  SignedUrlSink sink(volume_client::UploadConfig config = {}) {
    auto c = client();
    return SignedUrlSink(c, c.volume_ref("vol"), config, std::make_shared<volume_client::Throttle>(clock_, cancel_));
  }

  // Answers RequestUploadURLs with one item per object ("exists" for keys in `existing`, a PUT URL
  // otherwise, `drop` items fewer), and 200 to every PUT.
  void serve(std::set<std::string> existing, std::size_t drop = 0) {
    // existing and drop are captured by value, so the responder stays valid after serve returns.
    sender_->respond([existing, drop](const SentRequest& request) -> FakeAnswer {
      if (request.url.ends_with(kUrlsPath)) {
        v2::RequestUploadUrLsRequest asked;
        EXPECT_TRUE(asked.ParseFromString(request.body.value_or("")));
        v2::RequestUploadUrLsResponse response;
        // The condition i + drop < size yields drop fewer items than objects.
        for (int i = 0; i + static_cast<int>(drop) < asked.objects_size(); ++i) {
          auto* item = response.add_urls();
          item->set_object_key(asked.objects(i).object_key());
          if (existing.contains(asked.objects(i).object_key())) {
            item->set_already_exists(true);
          } else {
            // The object key is embedded in the URL, so each PUT body can be matched to its
            // object.
            item->set_signed_upload_uri("https://store.test/put/" + asked.objects(i).object_key());
          }
        }
        return answer(200, response.SerializeAsString());
      }
      // Any other request, which means every PUT, gets an empty 200.
      return answer(200);
    });
  }

  // Keeps only the PUT requests, in the order they were sent.
  std::vector<SentRequest> puts() const {
    std::vector<SentRequest> out;
    for (auto& r : sender_->requests()) {
      if (r.method == HttpMethod::put) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<FakeHttpSender> sender_ = std::make_shared<FakeHttpSender>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  common::CancellationToken cancel_;
};

TEST_F(ObjectSinkTest, OneUrlRequestPerListAndOnlyMissingObjectsAreTransferred) {
  std::vector<PlannedObject> objects = {planned_chunk(SharedBytes::copy_of("alpha")),
                                        planned_chunk(SharedBytes::copy_of("beta")),
                                        planned_chunk(SharedBytes::copy_of("gamma"))};
  // The is_pack flag must come back in the ref and as OBJECT_KIND_PACK in the request.
  objects[2].is_pack = true;
  // The second object is reported as already present, so only the first and third should be sent.
  serve({objects[1].object_key});
  auto refs = sink().put_objects(objects, 4, cancel_);
  ASSERT_TRUE(refs) << refs.error().to_string();
  ASSERT_EQ(refs->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Refs come back in input order with key, hash, byte count and pack flag, and this includes
    // the skipped object.
    EXPECT_EQ((*refs)[i], (UploadedRef{objects[i].object_key, objects[i].hash, objects[i].bytes.size(), i == 2}));
  }
  auto requests = sender_->requests();
  ASSERT_EQ(requests.size(), 3u);  // one URL request, two PUTs
  EXPECT_EQ(requests[0].url, std::string("https://volumes.test/api") + std::string(kUrlsPath));
  v2::RequestUploadUrLsRequest asked;
  ASSERT_TRUE(asked.ParseFromString(*requests[0].body));
  EXPECT_EQ(asked.volume().name(), "vol");
  ASSERT_EQ(asked.objects_size(), 3);
  EXPECT_EQ(asked.objects(0).hash(), blake3_hex("alpha"));
  EXPECT_EQ(asked.objects(0).content_size(), 5u);
  EXPECT_EQ(asked.objects(0).kind(), v2::OBJECT_KIND_CHUNK);
  EXPECT_EQ(asked.objects(2).kind(), v2::OBJECT_KIND_PACK);
  // Keyed by URL, so the check does not depend on the order of the PUTs.
  std::map<std::string, std::string> bodies;
  for (const auto& put : puts()) {
    EXPECT_EQ(put.header("content-type"), "application/octet-stream");
    EXPECT_FALSE(put.header("authorization"));  // no session header goes to the store
    bodies[put.url] = put.body.value_or("");
  }
  EXPECT_EQ(bodies, (std::map<std::string, std::string>{{"https://store.test/put/" + objects[0].object_key, "alpha"},
                                                        {"https://store.test/put/" + objects[2].object_key, "gamma"}}));
}

TEST_F(ObjectSinkTest, ObjectsTheServiceHoldsCountAsSkipped) {
  std::vector<PlannedObject> objects = {planned_chunk(SharedBytes::copy_of("one")),
                                        planned_chunk(SharedBytes::copy_of("two")),
                                        planned_chunk(SharedBytes::copy_of("three"))};
  serve({objects[0].object_key, objects[2].object_key});
  common::TransferProgress progress;
  auto c = client();
  SignedUrlSink counting(c, c.volume_ref("vol"), {}, std::make_shared<volume_client::Throttle>(clock_, cancel_),
                         &progress);
  // Two of the three objects already exist, so one PUT is sent and two skips are counted.
  ASSERT_TRUE(counting.put_objects(objects, 2, cancel_));
  EXPECT_EQ(progress.snapshot().objects_skipped, 2u);
  EXPECT_EQ(puts().size(), 1u);
  // The same list again adds two more skips to the same progress, giving 4.
  ASSERT_TRUE(counting.put_objects(objects, 2, cancel_));
  EXPECT_EQ(progress.snapshot(), (common::TransferProgressSnapshot{0, 0, 0, 0, 4}));  // the sink counts skips only
}

TEST_F(ObjectSinkTest, AShortUrlListFailsBeforeAnyTransfer) {
  // One item is dropped, so two objects get a one-item answer.
  serve({}, 1);
  std::vector<PlannedObject> objects = {planned_chunk(SharedBytes::copy_of("a")), planned_chunk(SharedBytes::copy_of("b"))};
  auto refs = sink().put_objects(objects, 4, cancel_);
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error(), VolumeClientError::transport("RequestUploadURLs returned 1 items for 2 objects"));
  EXPECT_TRUE(puts().empty());
}

TEST_F(ObjectSinkTest, AnEmptyListMakesNoRequest) {
  auto refs = sink().put_objects({}, 4, cancel_);
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->empty());
  // An empty list returns at once, without calling RequestUploadURLs.
  EXPECT_EQ(sender_->request_count(), 0u);
}

TEST_F(ObjectSinkTest, ARejectedUrlIsRefreshedForItsObject) {
  PlannedObject object = planned_chunk(SharedBytes::copy_of("payload"));
  int url_requests = 0;
  // Each URL request has to name exactly one object, and gets a numbered URL without an object
  // key. Only the first URL, url1, is refused with 403.
  sender_->respond([&](const SentRequest& request) -> FakeAnswer {
    if (request.url.ends_with(kUrlsPath)) {
      v2::RequestUploadUrLsRequest asked;
      EXPECT_TRUE(asked.ParseFromString(request.body.value_or("")));
      EXPECT_EQ(asked.objects_size(), 1);
      v2::RequestUploadUrLsResponse response;
      response.add_urls()->set_signed_upload_uri("https://store.test/url" + std::to_string(++url_requests));
      return answer(200, response.SerializeAsString());
    }
    return answer(request.url.ends_with("url1") ? 403 : 200);
  });
  auto refs = sink().put_objects({object}, 1, cancel_);
  ASSERT_TRUE(refs) << refs.error().to_string();
  // One initial request plus one refresh after the 403.
  EXPECT_EQ(url_requests, 2);
  auto sent = puts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].url, "https://store.test/url2");
  EXPECT_EQ(sent[1].body, "payload");
}

TEST_F(ObjectSinkTest, RefreshWithoutItemsFails) {
  sender_->respond([](const SentRequest&) { return answer(200, v2::RequestUploadUrLsResponse().SerializeAsString()); });
  auto c = client();
  // refresh_upload_url is called directly with a default object reference, against a response that
  // has no items.
  auto url = refresh_upload_url(c, c.volume_ref("vol"), v2::UploadedObjectReference(), cancel_);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), VolumeClientError::transport("URL refresh returned no items"));
}

}  // namespace
}  // namespace vireo::volume_upload
