// Commits against a scripted volume service: rebase resubmission of the same intent and its
// budget, results that fail the commit, inline deltas below 10,000 and an uploaded intent object
// from 10,000 on, the fixed budget of the intent upload, the commit author resolved once per
// client family, and intents that cannot be built.
#include "volume_upload/commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "common/manual_clock.h"
#include "common/secret_string.h"
#include "fake_http_sender.h"
#include "volume_upload/content_hash.h"
#include "volume_upload/path_intent_frames.h"

namespace vireo::volume_upload {
namespace {

using volume_client::BearerSession;
using volume_client::ConnectCode;
using volume_client::HttpMethod;
using volume_client::VolumeClient;
using volume_client::VolumeClientError;
using volume_client::testing::answer;
using volume_client::testing::FakeAnswer;
using volume_client::testing::FakeHttpSender;
using volume_client::testing::SentRequest;

// Prefix of the service's RPC URLs; the scripted service matches full request URLs against it.
constexpr std::string_view kService = "https://volumes.test/api/vireo.volume.v2.VolumeService/";

// A scripted volume service: CommitVersion answers with the queued results (then Committed),
// RequestUploadURLs with one URL per object, who-am-i with `whoami_body`, PUTs with `put_status`.
class ScriptedService {
 public:
  // The handler captures this, so the service must outlive every request sent through this sender.
  explicit ScriptedService(std::shared_ptr<FakeHttpSender> sender) {
    sender->respond([this](const SentRequest& request) { return serve(request); });
  }

  // Results are plain ints so tests can queue values outside the enum, such as 17; each
  // CommitVersion takes one, and once the queue is empty every call answers Committed.
  void queue_results(std::initializer_list<int> results) {
    std::lock_guard lock(mutex_);
    for (int r : results) results_.push_back(r);
  }
  // One-shot: the next CommitVersion gets a response with no status, and std::exchange clears the
  // flag so later calls are answered normally.
  void no_status_next() { no_status_ = true; }
  std::string whoami_body = R"({"user":"ada","environment_id":"env-1"})";
  std::uint16_t whoami_status = 200;
  std::uint16_t put_status = 200;

 private:
  FakeAnswer serve(const SentRequest& request) {
    // who-am-i is matched first by URL; after it, any PUT, whatever its URL, answers put_status,
    // which is how intent uploads to signed URLs get their status.
    if (request.url == "https://volumes.test/api/v1/who-am-i") return answer(whoami_status, whoami_body);
    if (request.method == HttpMethod::put) return answer(put_status);
    if (request.url == std::string(kService) + "RequestUploadURLs") {
      v2::RequestUploadUrLsRequest asked;
      asked.ParseFromString(request.body.value_or(""));
      v2::RequestUploadUrLsResponse response;
      for (const auto& object : asked.objects()) {
        // One URL per requested object, in the same order, ending with the object key, so tests
        // can find the PUT for an intent object by that key.
        response.add_urls()->set_signed_upload_uri("https://store.test/" + object.object_key());
      }
      return answer(200, response.SerializeAsString());
    }
    if (request.url == std::string(kService) + "CommitVersion") {
      v2::CommitVersionRequest asked;
      asked.ParseFromString(request.body.value_or(""));
      v2::CommitVersionResponse response;
      std::lock_guard lock(mutex_);
      // Checked before the queue, so an answer without status leaves the queued results untouched.
      if (std::exchange(no_status_, false)) return answer(200, response.SerializeAsString());
      int result = v2::COMMIT_RESULT_COMMITTED;
      if (!results_.empty()) {
        result = results_.front();
        results_.pop_front();
      }
      v2::CommitStatus* status = response.mutable_status();
      // The status echoes the intent's volume name and commit id with the fixed volume id "vid-1",
      // and carries version 7 only on Committed.
      status->mutable_volume()->set_name(asked.intent().volume().name());
      status->mutable_volume()->set_volume_id("vid-1");
      status->set_commit_id(asked.intent().commit_id());
      status->set_result(static_cast<v2::CommitResult>(result));
      if (result == v2::COMMIT_RESULT_COMMITTED) status->mutable_version()->set_version_id(7);
      return answer(200, response.SerializeAsString());
    }
    return answer(404, R"({"code":"not_found","message":"unexpected"})");
  }

  std::mutex mutex_;
  std::deque<int> results_;
  bool no_status_ = false;
};

class CommitTest : public ::testing::Test {
 protected:
  // Every client shares the fixture's sender and clock, so requests_to and sent_intents see what
  // it sent.
  VolumeClient client(BearerSession session = BearerSession(common::SecretString(std::string_view("t")))) {
    return VolumeClient("https://volumes.test/api", std::move(session))
        .clone_with_transport(volume_client::HttpTransport(sender_))
        .with_clock(clock_);
  }

  std::vector<SentRequest> requests_to(std::string_view suffix) const {
    std::vector<SentRequest> out;
    for (auto& r : sender_->requests()) {
      if (r.url.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }
  // One intent per CommitVersion request in the sender log, decoded from the request body.
  std::vector<v2::CommitIntent> sent_intents() const {
    std::vector<v2::CommitIntent> out;
    for (auto& r : requests_to("/CommitVersion")) {
      v2::CommitVersionRequest request;
      request.ParseFromString(r.body.value_or(""));
      out.push_back(request.intent());
    }
    return out;
  }

  // Paths "f0", "f1" and so on, each with empty content and no object references.
  static std::vector<UploadedFile> files(std::size_t n) {
    std::vector<UploadedFile> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i].path = "f" + std::to_string(i);
      out[i].content.mutable_empty();
    }
    return out;
  }

  std::shared_ptr<FakeHttpSender> sender_ = std::make_shared<FakeHttpSender>();
  // Declared after sender_ so it registers on an already constructed sender, since members are
  // initialised in declaration order.
  ScriptedService service_{sender_};
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  common::CancellationToken cancel_;
};

TEST_F(CommitTest, RebasesResubmitTheSameIntentWithinTheBudget) {
  struct Case {
    std::vector<int> results;
    std::uint64_t max_retries;
    std::optional<VolumeClientError> error;
    std::size_t attempts;
  };
  constexpr int kRebase = v2::COMMIT_RESULT_REBASE_REQUIRED;
  // Queued results come first, then Committed: two rebases with a budget of 3 land on the third
  // attempt; three rebases exhaust it after 3; budget 0 allows one attempt; any other result fails
  // at once, and 17 reports "Unspecified".
  const Case cases[] = {
      {{kRebase, kRebase}, 3, std::nullopt, 3},
      {{kRebase, kRebase, kRebase}, 3,
       VolumeClientError::connect(ConnectCode::aborted, "commit rebased 3 times without landing"), 3},
      {{kRebase}, 0, VolumeClientError::connect(ConnectCode::aborted, "commit rebased 1 times without landing"), 1},
      {{v2::COMMIT_RESULT_PENDING}, 3, VolumeClientError::connect(ConnectCode::failed_precondition, "commit failed: Pending"), 1},
      {{v2::COMMIT_RESULT_ABORTED}, 3, VolumeClientError::connect(ConnectCode::failed_precondition, "commit failed: Aborted"), 1},
      {{17}, 3, VolumeClientError::connect(ConnectCode::failed_precondition, "commit failed: Unspecified"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    // Each case gets a fresh sender and service so neither logs nor queued results carry over;
    // client() reads sender_, so it uses the new one, while the fixture's service_ stays on the
    // old sender.
    sender_ = std::make_shared<FakeHttpSender>();
    ScriptedService service(sender_);
    for (int r : c.results) service.queue_results({r});
    auto status = commit_path_deltas(client(), "vol", files(2), {}, std::nullopt, std::nullopt, c.max_retries, cancel_);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), *c.error);
    } else {
      ASSERT_TRUE(status) << status.error().to_string();
      EXPECT_EQ(status->version().version_id(), 7u);
    }
    auto intents = sent_intents();
    ASSERT_EQ(intents.size(), c.attempts);
    // Every resubmission must be byte-identical to the first, commit id included.
    for (const auto& intent : intents) EXPECT_EQ(intent.SerializeAsString(), intents[0].SerializeAsString());
  }
}

TEST_F(CommitTest, AnAnswerWithoutStatusFails) {
  service_.no_status_next();
  auto status = commit_path_deltas(client(), "vol", files(1), {}, std::nullopt, std::nullopt, 3, cancel_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), VolumeClientError::transport("CommitVersion returned no status"));
}

TEST_F(CommitTest, TheIntentCarriesTheFilesTheRefTheAuthorAndAGivenCommitId) {
  std::vector<UploadedFile> upserts = files(2);
  // "aa/aa" appears in both files and collapses to one reference; sorted, it comes first and
  // "bb/bb", whose flag is true, becomes the pack reference at index 1.
  upserts[0].object_refs = {{"bb/bb", "bb", 10, true}, {"aa/aa", "aa", 5, false}};
  upserts[1].object_refs = {{"aa/aa", "aa", 5, false}};
  const PathRemove removes[] = {{"old", true}};
  VolumeClient c = client();
  auto status = commit_path_deltas(c, "vol", upserts, removes, "my-id", "dev", 3, cancel_);
  ASSERT_TRUE(status) << status.error().to_string();
  auto intent = sent_intents().at(0);
  EXPECT_EQ(intent.volume().name(), "vol");
  EXPECT_EQ(intent.commit_id(), "my-id");
  EXPECT_EQ(intent.ref(), "dev");
  // No base version is set when none is given.
  EXPECT_FALSE(intent.has_base_version_id());
  EXPECT_EQ(intent.author(), "vireo:env-1:agent:ada");
  ASSERT_EQ(intent.uploaded_object_references_size(), 2);  // sorted by key, deduplicated
  EXPECT_EQ(intent.uploaded_object_references(0).object_key(), "aa/aa");
  EXPECT_EQ(intent.uploaded_object_references(1).kind(), v2::OBJECT_KIND_PACK);
  ASSERT_TRUE(intent.has_path_deltas());
  ASSERT_EQ(intent.path_deltas().upserts_size(), 2);
  EXPECT_EQ(intent.path_deltas().upserts(1).path(), "f1");
  ASSERT_EQ(intent.path_deltas().removes_size(), 1);
  EXPECT_TRUE(intent.path_deltas().removes(0).recursive());
  // The answer's volume id went into the cache.
  EXPECT_EQ(c.volume_ref("vol").volume_id(), "vid-1");
  // Without a given id: a UUID version 7, default ref "main".
  ASSERT_TRUE(commit_path_deltas(client(), "other", files(1), {}, std::nullopt, std::nullopt, 3, cancel_));
  auto second = sent_intents().at(1);
  EXPECT_EQ(second.ref(), "main");
  // The canonical UUID text is 36 characters, and index 14 holds its version digit.
  EXPECT_EQ(second.commit_id().size(), 36u);
  EXPECT_EQ(second.commit_id()[14], '7');
}

TEST_F(CommitTest, TenThousandDeltasTravelAsAnUploadedIntentObject) {
  const PathRemove one_remove[] = {{"gone", false}};
  // 9,999 + 1 = 10,000: uploaded; 9,998 + 1 stays inline.
  ASSERT_TRUE(commit_path_deltas(client(), "vol", files(9'998), one_remove, std::nullopt, std::nullopt, 3, cancel_));
  EXPECT_TRUE(sent_intents().at(0).has_path_deltas());
  EXPECT_TRUE(requests_to("/RequestUploadURLs").empty());

  auto upserts = files(9'999);
  // The given commit id "big-commit" becomes the key of the uploaded intent object.
  ASSERT_TRUE(commit_path_deltas(client(), "vol", upserts, one_remove, "big-commit", std::nullopt, 3, cancel_));
  auto intent = sent_intents().at(1);
  ASSERT_TRUE(intent.has_uploaded_deltas());
  // The frames are rebuilt from the same upserts and removes; the hash and size in the intent must
  // describe exactly those bytes.
  const std::string frames = encode_path_intent_frames(upserts, one_remove);
  EXPECT_EQ(intent.uploaded_deltas().object_key(), "big-commit");
  EXPECT_EQ(intent.uploaded_deltas().hash(), blake3_hex(frames));
  EXPECT_EQ(intent.uploaded_deltas().content_size(), frames.size());
  EXPECT_EQ(intent.uploaded_deltas().kind(), v2::OBJECT_KIND_COMMIT_INTENT);
  auto urls = requests_to("/RequestUploadURLs");
  ASSERT_EQ(urls.size(), 1u);
  v2::RequestUploadUrLsRequest asked;
  ASSERT_TRUE(asked.ParseFromString(*urls[0].body));
  ASSERT_EQ(asked.objects_size(), 1);
  // The object requested for upload must equal the reference carried in the intent.
  EXPECT_EQ(asked.objects(0).SerializeAsString(), intent.uploaded_deltas().SerializeAsString());
  // The PUT URL ends with the object key because ScriptedService builds each upload URL from it.
  auto puts = requests_to("/big-commit");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, frames);
  EXPECT_EQ(puts[0].header("content-type"), "application/octet-stream");
}

TEST_F(CommitTest, AnIntentUploadAnswered429FailsAfterThreeAttemptsAndSendsNoCommit) {
  // Every PUT answers 429, so the intent upload fails after three PUTs and no CommitVersion is
  // ever sent.
  service_.put_status = 429;
  auto status = commit_path_deltas(client(), "vol", files(10'000), {}, "id-429", std::nullopt, 3, cancel_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is_transport());
  EXPECT_EQ(requests_to("/id-429").size(), 3u);
  EXPECT_TRUE(sent_intents().empty());
  // An empty commit id cannot key an intent object.
  auto empty = commit_path_deltas(client(), "vol", files(10'000), {}, "", std::nullopt, 3, cancel_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            VolumeClientError::connect(ConnectCode::invalid_argument, "uploaded intents require a non-empty commit_id"));
}

TEST_F(CommitTest, TheAuthorIsResolvedOncePerClientFamily) {
  struct Case {
    std::string name;
    std::function<BearerSession()> session;
    std::uint16_t status;
    std::string body;
    std::string author;
    std::size_t whoami_requests;
  };
  // Each case needs a new session, hence a factory; the token is "t".
  auto plain = [] { return BearerSession(common::SecretString(std::string_view("t"))); };
  // The session's own author skips who-am-i entirely, and the session's environment overrides the
  // one who-am-i reports; an empty user or a 500 leaves the author empty, yet both commits still
  // succeed.
  const std::vector<Case> cases = {
      {"who-am-i", plain, 200, R"({"user":"ada","environment_id":"env-1"})", "vireo:env-1:agent:ada", 1},
      {"session's environment wins",
       [&] {
         auto s = plain();
         s.set_env_id("env-own");
         return s;
       },
       200, R"({"user":"ada","environment_id":"env-1"})", "vireo:env-own:agent:ada", 1},
      {"own author, nothing asked",
       [&] {
         auto s = plain();
         s.set_commit_author("me@example");
         return s;
       },
       200, "{}", "me@example", 0},
      {"empty user", plain, 200, R"({"user":"","environment_id":"env-1"})", "", 1},
      {"service error", plain, 500, "oops", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = std::make_shared<FakeHttpSender>();
    ScriptedService service(sender_);
    service.whoami_status = c.status;
    service.whoami_body = c.body;
    VolumeClient first = client(c.session());
    // The copy comes from first by clone_with_transport; one who-am-i request across both commits
    // shows the copy reuses the author resolved for first.
    VolumeClient copy = first.clone_with_transport(volume_client::HttpTransport(sender_));
    ASSERT_TRUE(commit_path_deltas(first, "vol", files(1), {}, std::nullopt, std::nullopt, 3, cancel_));
    ASSERT_TRUE(commit_path_deltas(copy, "vol", files(1), {}, std::nullopt, std::nullopt, 3, cancel_));
    for (const auto& intent : sent_intents()) EXPECT_EQ(intent.author(), c.author);
    EXPECT_EQ(requests_to("/v1/who-am-i").size(), c.whoami_requests);
    // who-am-i is asked with the session's own bearer token.
    for (const auto& r : requests_to("/v1/who-am-i")) EXPECT_EQ(r.header("authorization"), "Bearer t");
  }
}

TEST_F(CommitTest, IntentsThatCannotBeBuilt) {
  auto upserts = files(1);
  // A path with inline content that is a regular file fails while the intent is built, so nothing
  // reaches CommitVersion; the message quotes the path.
  upserts[0].path = "a b";
  upserts[0].content.mutable_inline_()->set_data("x");
  auto status = commit_path_deltas(client(), "vol", upserts, {}, std::nullopt, std::nullopt, 3, cancel_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), VolumeClientError::connect(ConnectCode::invalid_argument,
                                                       "inline content is only valid for symlinks, not regular file \"a b\""));
  EXPECT_TRUE(sent_intents().empty());
}

TEST_F(CommitTest, SourceCodeWholeTreeIntentsAreIdentifiedByTheirFiles) {
  auto c = client();
  auto upserts = files(3);
  const PathRemove whole[] = {{"/", true}};
  // On a source-code volume a whole-tree replacement gets a 64-character commit id that is the
  // same for the same files, while an unspecified kind gets a new id each time.
  auto a = build_path_intent(c, c.volume_ref("vol"), upserts, whole, std::nullopt, v2::VOLUME_KIND_SOURCE_CODE, cancel_);
  auto b = build_path_intent(c, c.volume_ref("vol"), upserts, whole, std::nullopt, v2::VOLUME_KIND_SOURCE_CODE, cancel_);
  auto g1 = build_path_intent(c, c.volume_ref("vol"), upserts, whole, std::nullopt, v2::VOLUME_KIND_UNSPECIFIED, cancel_);
  auto g2 = build_path_intent(c, c.volume_ref("vol"), upserts, whole, std::nullopt, v2::VOLUME_KIND_UNSPECIFIED, cancel_);
  ASSERT_TRUE(a && b && g1 && g2);
  EXPECT_EQ(a->commit_id(), b->commit_id());
  EXPECT_EQ(a->commit_id().size(), 64u);
  EXPECT_NE(g1->commit_id(), g2->commit_id());
  // A remove that is not recursive does not replace the whole tree.
  const PathRemove partial[] = {{"/", false}};
  // Without a recursive root remove it is not a whole-tree replacement, so the id falls back to
  // the 36-character UUID form.
  auto p = build_path_intent(c, c.volume_ref("vol"), upserts, partial, std::nullopt, v2::VOLUME_KIND_SOURCE_CODE, cancel_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->commit_id().size(), 36u);
}

}  // namespace
}  // namespace vireo::volume_upload
