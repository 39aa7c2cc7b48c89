// ScriptedVolume: a volume service and its object store played in process over the fake sender,
// for the download and local-sync tests. GetFile and ListFiles answer from a table of files;
// signed object URLs serve stored objects, honouring byte ranges. Tests rewrite any answer to
// inject faults and read back every request.
//
//   ScriptedVolume volume;
//   volume.add_chunked("big.bin", content, /*chunk_size=*/4);
//   volume.add_packed("small.txt", "hello", /*member_offset=*/100);
//   VolumeClient client = volume.client();
//   volume.object_fault = [](const SentRequest& r) -> std::optional<FakeAnswer> { ... };
//
// Thread safety: the handlers run on sending threads; the table is read under a lock, and tests
// change it only between downloads.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/manual_clock.h"
#include "fake_http_sender.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/client.h"
#include "volume_client/session.h"
#include "volume_download/verifying_sink.h"

namespace vireo::volume_download::testing {

namespace v2 = ::vireo::volume::v2;
using volume_client::testing::FakeAnswer;
using volume_client::testing::FakeHttpSender;
using volume_client::testing::SentRequest;
using volume_client::testing::answer;

// Base URL handed to every client from client(); handle recognises GetFile and ListFiles only by
// the exact URL formed from this prefix plus "/vireo.volume.v2.VolumeService/" and the method
// name.
inline constexpr std::string_view kEndpoint = "https://volumes.test/api";
// Every signed object URL starts with this prefix; handle and object_requests use it to tell
// object fetches from service calls.
inline constexpr std::string_view kStore = "https://store.test/";

class ScriptedVolume {
 public:
  // Version id stamped on every GetFile answer built by add and on every ListFiles page, so tests
  // can compare against one fixed number.
  static constexpr std::uint64_t kVersion = 42;

  // The handler captures this, so the ScriptedVolume must outlive every request sent through its
  // sender, including requests from clients it handed out.
  ScriptedVolume() {
    sender_->respond([this](const SentRequest& request) { return handle(request); });
  }

  // All clients from one volume share the same fake sender and manual clock, so their requests
  // land in one log and their time moves together; the bearer token is the fixed text "t".
  volume_client::VolumeClient client() const {
    return volume_client::VolumeClient(std::string(kEndpoint),
                                       volume_client::BearerSession(common::SecretString(std::string_view("t"))))
        .clone_with_transport(volume_client::HttpTransport(sender_))
        .with_clock(clock_);
  }

  // --- the table of files ----------------------------------------------------------------------

  v2::FileInfo& add_inline(const std::string& path, const std::string& content) {
    // Inline data puts the bytes in the answer itself, so no object is stored and a download needs
    // no object request; the listing keeps a copy taken in add, so edits through the returned
    // FileInfo change only the GetFile answer.
    v2::GetFileResponse& answer = add(path, content);
    answer.set_inline_data(content);
    return *answer.mutable_file();
  }

  // A member at `member_offset` of a pack object whose other bytes are filler.
  v2::FileInfo& add_packed(const std::string& path, const std::string& content, std::uint64_t member_offset = 100) {
    v2::GetFileResponse& answer = add(path, content);
    const std::string key = "packs/" + path;
    // Pack layout is member_offset filler bytes 'p', then the content, then 17 bytes 'q'; with
    // offset 100 and "hello" the object is 122 bytes and the member sits at 100..104, so a reader
    // ignoring offset or size gets filler.
    objects_[key] = std::string(member_offset, 'p') + content + std::string(17, 'q');
    auto* pack = answer.mutable_packed()->mutable_pack();
    // Signature 1 is cosmetic: handle drops the query before looking up the key, so url(key, n)
    // with any n serves the same object.
    pack->set_signed_download_uri(url(key, 1));
    pack->set_offset(member_offset);
    pack->set_size(content.size());
    pack->set_pack_id("pack-" + path);
    return *answer.mutable_file();
  }

  v2::FileInfo& add_chunked(const std::string& path, const std::string& content, std::size_t chunk_size) {
    v2::GetFileResponse& answer = add(path, content);
    auto* chunked = answer.mutable_chunked();
    // Example: 10 bytes with chunk_size 4 gives keys ".../0", ".../4" and ".../8" of sizes 4, 4
    // and 2; empty content gives no chunks; chunk_size must be positive, since the offset never
    // advances at 0.
    for (std::size_t offset = 0; offset < content.size(); offset += chunk_size) {
      const std::string bytes = content.substr(offset, chunk_size);
      const std::string key = "chunks/" + path + "/" + std::to_string(offset);
      objects_[key] = bytes;
      auto* chunk = chunked->add_chunks();
      chunk->set_signed_download_uri(url(key, 1));
      chunk->set_offset(offset);
      chunk->set_size(bytes.size());
      // Each chunk carries its own hash next to the whole-file hash set in add, so a test can
      // corrupt one stored chunk through set_object and expect that chunk to fail its check.
      chunk->set_hash(blake3_hex(bytes));
    }
    return *answer.mutable_file();
  }

  // A directory is only listed and never enters files_, so GetFile on its path answers 404; its
  // kind is 2, where add gives files kind 1.
  v2::FileInfo& add_directory(const std::string& path) {
    v2::FileInfo& info = listing_.emplace_back();
    info.set_path(path);
    info.set_kind(2);
    return info;
  }

  // The GetFile answer of `path`, to edit in place.
  v2::GetFileResponse& answer_of(const std::string& path) { return files_.at(path); }
  // The listing, in order, to edit in place.
  std::vector<v2::FileInfo>& listing() { return listing_; }
  // Replaces or adds stored bytes by key without touching any GetFile answer, so the hashes in the
  // table no longer match what the URL serves.
  void set_object(const std::string& key, std::string bytes) { objects_[key] = std::move(bytes); }
  // Example: url("chunks/big.bin/4", 1) is kStore followed by "chunks/big.bin/4?sig=1".
  static std::string url(const std::string& key, int signature) {
    return std::string(kStore) + key + "?sig=" + std::to_string(signature);
  }

  // --- faults and observation -------------------------------------------------------------------

  // Replaces the answer of a GetFile call (`number` counts GetFile calls from 1).
  std::function<std::optional<v2::GetFileResponse>(const v2::GetFileRequest&, int number)> get_file_override;
  // Replaces the answer to an object request.
  std::function<std::optional<FakeAnswer>(const SentRequest&)> object_fault;
  // ListFiles pages of at most this many entries (0: one page).
  std::size_t page_size = 0;

  // Returns a copy taken under the lock, because the handlers append to this log from sending
  // threads.
  std::vector<v2::GetFileRequest> get_file_requests() const {
    std::lock_guard lock(mutex_);
    return get_file_requests_;
  }
  std::vector<v2::ListFilesRequest> list_files_requests() const {
    std::lock_guard lock(mutex_);
    return list_files_requests_;
  }
  // Filters the sender's whole log by the kStore prefix, so fetches answered by object_fault and
  // 404s for unknown keys are included too.
  std::vector<SentRequest> object_requests() const {
    std::vector<SentRequest> out;
    for (auto& request : sender_->requests()) {
      if (request.url.starts_with(kStore)) out.push_back(request);
    }
    return out;
  }

  const std::shared_ptr<FakeHttpSender>& sender() const { return sender_; }
  const std::shared_ptr<common::ManualClock>& clock() const { return clock_; }

 private:
  // files_[path] reuses an existing entry and Clear wipes its old inline, packed or chunked
  // content, but objects stored earlier stay in objects_ and each call appends one more listing
  // entry, so adding a path twice lists it twice.
  v2::GetFileResponse& add(const std::string& path, const std::string& content) {
    v2::GetFileResponse& answer = files_[path];
    answer.Clear();
    auto* file = answer.mutable_file();
    file->set_path(path);
    file->set_size(content.size());
    file->set_kind(1);
    file->set_hash(blake3_hex(content));
    answer.mutable_version()->set_version_id(kVersion);
    listing_.push_back(*file);
    return answer;
  }

  FakeAnswer handle(const SentRequest& request) {
    const std::string service = std::string(kEndpoint) + "/vireo.volume.v2.VolumeService/";
    // Dispatch is by exact URL, so query strings or other prefixes on service calls fall through
    // to the final 404.
    if (request.url == service + "GetFile") {
      v2::GetFileRequest get;
      // The parse result is not checked; a request without a body parses as a default request with
      // an empty path.
      get.ParseFromString(request.body.value_or(""));
      int number = 0;
      {
        std::lock_guard lock(mutex_);
        get_file_requests_.push_back(get);
        // The number is taken under the same lock as the append, so concurrent calls receive
        // distinct numbers 1, 2, 3 and so on in the order they reached the lock.
        number = static_cast<int>(get_file_requests_.size());
      }
      if (get_file_override) {
        // An override returning nullopt falls through to the table; any replacement it returns is
        // always answered with status 200.
        if (auto replaced = get_file_override(get, number)) return answer(200, replaced->SerializeAsString());
      }
      auto found = files_.find(get.path());
      if (found == files_.end()) return answer(404, R"({"code":"not_found","message":"file not found"})");
      return answer(200, found->second.SerializeAsString());
    }
    if (request.url == service + "ListFiles") {
      v2::ListFilesRequest list;
      list.ParseFromString(request.body.value_or(""));
      {
        std::lock_guard lock(mutex_);
        list_files_requests_.push_back(list);
      }
      // The cursor is the decimal index of the next entry, issued only by this handler; with 5
      // entries and page_size 2, pages start at 0, 2 and 4, and the third page carries no cursor
      // because 4 + 2 is not below 5.
      const std::size_t start = list.cursor().empty() ? 0 : std::stoul(list.cursor());
      // page_size 0 makes one page of the whole listing, and then start + count equals the size,
      // so no next cursor is set.
      const std::size_t count = page_size == 0 ? listing_.size() : page_size;
      v2::ListFilesResponse page;
      for (std::size_t i = start; i < listing_.size() && i < start + count; ++i) *page.add_files() = listing_[i];
      if (start + count < listing_.size()) page.set_next_cursor(std::to_string(start + count));
      page.mutable_version()->set_version_id(kVersion);
      return answer(200, page.SerializeAsString());
    }
    if (request.url.starts_with(kStore)) {
      if (object_fault) {
        if (auto fault = object_fault(request)) return *fault;
      }
      std::string key = request.url.substr(kStore.size());
      // The query is cut off so the signature never affects which object is found.
      key = key.substr(0, key.find('?'));
      auto found = objects_.find(key);
      if (found == objects_.end()) return answer(404, "no such object");
      const std::string& bytes = found->second;
      if (auto range = request.header("range")) {
        // "bytes=<first>-<last>"
        const std::string spec(range->substr(6));
        const std::uint64_t first = std::stoull(spec.substr(0, spec.find('-')));
        const std::uint64_t last = std::stoull(spec.substr(spec.find('-') + 1));
        if (first >= bytes.size()) return answer(416, "");
        // The last index is clamped to the object's end: on 10 bytes, "bytes=4-20" gives 206 with
        // bytes 4..9, while "bytes=10-12" already got 416 above.
        return answer(206, bytes.substr(first, std::min<std::uint64_t>(last, bytes.size() - 1) - first + 1));
      }
      return answer(200, bytes);
    }
    // Any other URL answers 404 naming the URL, so a test sees unplanned calls in the failure.
    return answer(404, "unexpected request " + request.url);
  }

  // One sender shared by this volume and every client it hands out, so all requests from all
  // clients end up in one log.
  std::shared_ptr<FakeHttpSender> sender_ = std::make_shared<FakeHttpSender>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::map<std::string, v2::GetFileResponse> files_;
  std::map<std::string, std::string> objects_;
  std::vector<v2::FileInfo> listing_;
  // Guards only the two request logs below; the tables are changed by tests between downloads.
  mutable std::mutex mutex_;
  std::vector<v2::GetFileRequest> get_file_requests_;
  std::vector<v2::ListFilesRequest> list_files_requests_;
};

}  // namespace vireo::volume_download::testing
