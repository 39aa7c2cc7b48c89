// resolve_prepared_files against a scripted service on the manual clock: every branch of the
// loop — found at once, created and committed, AlreadyExists on creation, Pending replayed after
// `pending_replay_ms` without staging again, rebases, a failed result, a pass that fails in
// transport and is retried, the deadline — and the source-code requirement.
#include "volume_upload/prepared_resolution.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "common/manual_clock.h"
#include "common/secret_string.h"
#include "fake_http_sender.h"
#include "volume_upload/prepare_files.h"

namespace vireo::volume_upload {
namespace {

using namespace std::chrono_literals;
using volume_client::BearerSession;
using volume_client::ConnectCode;
using volume_client::VolumeClient;
using volume_client::VolumeClientError;
using volume_client::testing::answer;
using volume_client::testing::FakeAnswer;
using volume_client::testing::FakeHttpSender;
using volume_client::testing::SentRequest;

// Negative sentinels queued in statuses_ next to CommitResult values. serve answers kNotFound with
// a 404 not_found error instead of a status.
constexpr int kNotFound = -1;
constexpr int kDown = -2;  // the service answers 503 (Unavailable) to the whole call

// Each test prepares the same two in-memory files and answers every request through serve. serve
// scripts the service from the queues below and counts calls by method name.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<UploadFile> files = {
        {UploadContent::from_bytes(SharedBytes::copy_of("print(1)\n")), std::nullopt, "main.py"},
        {UploadContent::from_bytes(SharedBytes::copy_of("")), std::nullopt, "empty"}};
    // The preparation result is dereferenced without a check; both files are in memory, so only
    // hashing is involved.
    prepared_ = *prepare_files(files, std::nullopt, cancel_);
    sender_->respond([this](const SentRequest& request) { return serve(request); });
  }

  FakeAnswer serve(const SentRequest& request) {
    // The RPC method is the last path segment of the URL, which is also the key in counts_.
    const std::string method = request.url.substr(request.url.rfind('/') + 1);
    // The lock guards the counters and queues, which count also reads from the test thread.
    std::lock_guard lock(mutex_);
    ++counts_[method];
    if (method == "GetCommitStatus") {
      // An empty queue answers Pending. Otherwise the front entry is used and popped only while
      // more than one is left, so the last status repeats for every later poll.
      int next = statuses_.empty() ? v2::COMMIT_RESULT_PENDING : statuses_.front();
      if (!statuses_.empty() && statuses_.size() > 1) statuses_.pop_front();
      if (next == kNotFound) return answer(404, R"({"code":"not_found","message":"no such commit"})");
      if (next == kDown) return answer(503, R"({"code":"unavailable","message":"down"})");
      v2::GetCommitStatusResponse response;
      *response.mutable_status() = status(next);
      return answer(200, response.SerializeAsString());
    }
    if (method == "CreateVolume") {
      // With create_exists_ set, CreateVolume answers 409 already_exists, and resolution must
      // still proceed.
      if (create_exists_) return answer(409, R"({"code":"already_exists","message":"exists"})");
      return answer(200, v2::CreateVolumeResponse().SerializeAsString());
    }
    if (method == "RequestUploadURLs") {
      v2::RequestUploadUrLsRequest asked;
      asked.ParseFromString(request.body.value_or(""));
      v2::RequestUploadUrLsResponse response;
      // Every requested object is reported as already stored, so staging needs no upload requests.
      for (int i = 0; i < asked.objects_size(); ++i) response.add_urls()->set_already_exists(true);
      return answer(200, response.SerializeAsString());
    }
    if (method == "CommitVersion") {
      v2::CommitVersionRequest asked;
      asked.ParseFromString(request.body.value_or(""));
      // Each submitted intent is kept so tests can inspect what was committed.
      intents_.push_back(asked.intent());
      // Unlike statuses_, commits_ pops every entry and then defaults to Committed.
      int next = commits_.empty() ? v2::COMMIT_RESULT_COMMITTED : commits_.front();
      if (!commits_.empty()) commits_.pop_front();
      v2::CommitVersionResponse response;
      *response.mutable_status() = status(next);
      return answer(200, response.SerializeAsString());
    }
    if (method == "who-am-i") return answer(404);
    return answer(404, R"({"code":"not_found","message":"unexpected"})");
  }

  // Every status names the prepared commit id. Only Committed carries a version, always id 42 with
  // that same commit id.
  v2::CommitStatus status(int result) const {
    v2::CommitStatus status;
    status.set_commit_id(prepared_.commit_id);
    status.set_result(static_cast<v2::CommitResult>(result));
    if (result == v2::COMMIT_RESULT_COMMITTED) {
      status.mutable_version()->set_version_id(42);
      status.mutable_version()->set_commit_id(prepared_.commit_id);
    }
    return status;
  }

  // The client talks only to the fake sender and sleeps on the manual clock, so pauses are
  // recorded rather than waited out. The kind defaults to source code.
  std::expected<v2::VersionInfo, VolumeClientError> resolve(ResolveConfig config = {},
                                                            v2::VolumeKind kind = v2::VOLUME_KIND_SOURCE_CODE) {
    VolumeClient client = VolumeClient("https://volumes.test/api", BearerSession(common::SecretString(std::string_view("t"))))
                              .clone_with_transport(volume_client::HttpTransport(sender_))
                              .with_clock(clock_);
    return resolve_prepared_files(client, "vol", kind, prepared_, config, cancel_);
  }

  int count(const std::string& method) {
    std::lock_guard lock(mutex_);
    return counts_[method];
  }

  PreparedFiles prepared_;
  std::shared_ptr<FakeHttpSender> sender_ = std::make_shared<FakeHttpSender>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  common::CancellationToken cancel_;
  std::mutex mutex_;
  std::deque<int> statuses_;  // the last one repeats
  std::deque<int> commits_;
  bool create_exists_ = false;
  std::map<std::string, int> counts_;
  std::vector<v2::CommitIntent> intents_;
};

TEST_F(ResolveTest, AnExistingVersionIsReturnedWithoutUploading) {
  statuses_ = {v2::COMMIT_RESULT_COMMITTED};
  auto version = resolve();
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(version->version_id(), 42u);
  // Exactly one status query is made, with no volume creation, staging or commit.
  EXPECT_EQ(counts_, (std::map<std::string, int>{{"GetCommitStatus", 1}}));
}

TEST_F(ResolveTest, AMissingCommitCreatesTheVolumeStagesAndCommitsAWholeTreeIntent) {
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    // Fixture state is shared across both loop passes, so counts and intents are reset each time.
    counts_.clear();
    intents_.clear();
    create_exists_ = exists;
    statuses_ = {kNotFound};
    auto version = resolve();
    ASSERT_TRUE(version) << version.error().to_string();
    EXPECT_EQ(version->commit_id(), prepared_.commit_id);
    EXPECT_EQ(count("CreateVolume"), 1);
    EXPECT_EQ(count("CommitVersion"), 1);
    ASSERT_EQ(intents_.size(), 1u);
    EXPECT_EQ(intents_[0].commit_id(), prepared_.commit_id);
    // Resolution commits the whole tree: a recursive remove of "/" plus an upsert for each of the
    // two files.
    ASSERT_EQ(intents_[0].path_deltas().removes_size(), 1);
    EXPECT_EQ(intents_[0].path_deltas().removes(0).path(), "/");
    EXPECT_TRUE(intents_[0].path_deltas().removes(0).recursive());
    EXPECT_EQ(intents_[0].path_deltas().upserts_size(), 2);
  }
}

TEST_F(ResolveTest, PendingIsWaitedOnThenReplayedWithTheFilesStagedOnce) {
  // Trace: the status is not found, so the volume is created, the files are staged and the commit
  // answers Pending. The status then stays Pending and is polled each second. Once 3 s have passed
  // since submission, the intent is replayed and the second commit answers Committed.
  statuses_ = {kNotFound, v2::COMMIT_RESULT_PENDING};
  commits_ = {v2::COMMIT_RESULT_PENDING, v2::COMMIT_RESULT_COMMITTED};
  ResolveConfig config;
  config.poll_interval_ms = 1'000;
  config.pending_replay_ms = 3'000;
  auto version = resolve(config);
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(count("CommitVersion"), 2);
  EXPECT_EQ(count("RequestUploadURLs"), 1);  // staged once, reused by the replay
  EXPECT_EQ(count("CreateVolume"), 1);
  // Polled every second until three had passed since the submission.
  EXPECT_EQ(clock_->pauses(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s}));
}

TEST_F(ResolveTest, RebasesAreSubmittedAgainAndOtherResultsFail) {
  statuses_ = {v2::COMMIT_RESULT_REBASE_REQUIRED};
  // A Rebase status leads to a commit. That commit's Rebase answer leads to a second commit, which
  // succeeds.
  commits_ = {v2::COMMIT_RESULT_REBASE_REQUIRED, v2::COMMIT_RESULT_COMMITTED};
  auto version = resolve();
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(count("CommitVersion"), 2);
  EXPECT_EQ(count("CreateVolume"), 0);  // a status was seen: the volume exists

  // The two commits above emptied commits_, so only statuses_ needs resetting.
  counts_.clear();
  // An Aborted status fails at once with failed_precondition naming the result.
  statuses_ = {v2::COMMIT_RESULT_ABORTED};
  auto aborted = resolve();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), VolumeClientError::connect(ConnectCode::failed_precondition, "file set commit failed: Aborted"));

  // The same failure comes from an Aborted commit answer after the volume is created.
  statuses_ = {kNotFound};
  commits_ = {v2::COMMIT_RESULT_ABORTED};
  auto refused = resolve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), VolumeClientError::connect(ConnectCode::failed_precondition, "file set commit failed: Aborted"));
}

TEST_F(ResolveTest, AnUnavailableServiceEndsOnlyThePass) {
  // Three 503s use up one GetCommitStatus call's own retries, so only that pass fails. The fourth
  // answer, on the next pass, is Committed.
  statuses_ = {kDown, kDown, kDown, v2::COMMIT_RESULT_COMMITTED};
  ResolveConfig config;
  config.poll_interval_ms = 250;
  auto version = resolve(config);
  ASSERT_TRUE(version) << version.error().to_string();
  // The RPC's own three attempts (1 s and 2 s apart), one poll pause, then the found version.
  EXPECT_EQ(clock_->pauses(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 250ms}));
}

TEST_F(ResolveTest, TheDeadlineEndsTheCall) {
  statuses_ = {v2::COMMIT_RESULT_PENDING};
  ResolveConfig config;
  // With a 2.5 s limit and 1 s polls, the third pause is cut to the 500 ms left before the
  // deadline. The replay interval is set far beyond the limit, so no replay happens.
  config.timeout_ms = 2'500;
  config.poll_interval_ms = 1'000;
  config.pending_replay_ms = 1'000'000;
  auto version = resolve(config);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), VolumeClientError::connect(ConnectCode::deadline_exceeded,
                                                        "timed out resolving prepared files for volume \"vol\""));
  EXPECT_EQ(clock_->pauses(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 500ms}));
}

TEST_F(ResolveTest, OnlySourceCodeVolumesResolve) {
  auto version = resolve({}, v2::VOLUME_KIND_UNSPECIFIED);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), VolumeClientError::connect(ConnectCode::invalid_argument,
                                                        "prepared file resolution requires a source-code volume"));
  // The kind check comes before any request is sent.
  EXPECT_TRUE(counts_.empty());
}

}  // namespace
}  // namespace vireo::volume_upload
