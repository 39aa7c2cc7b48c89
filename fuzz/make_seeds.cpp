// Writes the seed corpus of every harness into fuzz/corpus/<harness>/ (the directory given as the
// only argument): real encodings made by protobuf and by the project's own encoders, plus
// near-valid variants (cut short, a wrong wire type, unknown fields, padding). Run by hand when a
// format changes; the fuzzing runs never write into the repository's corpus.
//
// Most harnesses split their input with FuzzedDataProvider, which takes integers from the END of
// the input and strings from the front: seeds are laid out that way (message first, then the
// trailing control bytes).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "vireo/runtime/v1/remote_call.pb.h"
#include "vireo/server/v1/auth.pb.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/content_hash.h"
#include "volume_upload/data_pack.h"
#include "volume_upload/path_intent_frames.h"

namespace fs = std::filesystem;
namespace v2 = vireo::volume::v2;
namespace runtime = vireo::runtime::v1;
namespace server = vireo::server::v1;

namespace {

// Root of the corpus tree. main sets it before any seeding function runs, and every seed() path is
// built under it.
fs::path g_root;

// Writes one seed file as g_root/<harness>/<name>. The directory is created on every call, which
// does nothing once it exists. Binary mode keeps embedded NULs and byte values exactly, and the
// temporary stream is closed when the statement ends.
void seed(const std::string& harness, const std::string& name, const std::string& bytes) {
  fs::create_directories(g_root / harness);
  std::ofstream(g_root / harness / name, std::ios::binary) << bytes;
}

// Protobuf base-128 varint, low 7-bit group first. Each byte except the last has its top bit set.
// Example: 300 gives 0xAC then 0x02. Zero still yields one 0x00 byte because the loop body runs
// before the test.
std::string varint(std::uint64_t value) {
  std::string out;
  do {
    auto byte = static_cast<char>(value & 0x7F);
    value >>= 7;
    out.push_back(value != 0 ? static_cast<char>(byte | 0x80) : byte);
  } while (value != 0);
  return out;
}

// Wire-format pieces for hand-made near-valid messages.
std::string tag(std::uint32_t field, int wire_type) { return varint((static_cast<std::uint64_t>(field) << 3) | wire_type); }
// A length-delimited field (wire type 2): the tag, the byte length as a varint, then the raw
// bytes. An empty value yields just the tag and a zero length.
std::string bytes_field(std::uint32_t field, const std::string& value) { return tag(field, 2) + varint(value.size()) + value; }

// Seeds for the direct-call decoder harness. Each input is the message bytes followed by the
// harness's trailing control bytes, which FuzzedDataProvider reads from the end.
void direct_call_response() {
  const std::string h = "direct_call_response";
  runtime::CallFunctionResponse response;
  // The explicit length of 12 keeps the embedded NUL bytes, which the C-string constructor would
  // cut at.
  response.set_feather_stream(std::string("ARROW1\0\0\xff\xff\xff\xff", 12) + "schema-and-batches");
  const std::string real = response.SerializeAsString();
  // The last byte is the number of extra slice cuts (0); with cuts, their sizes come before it.
  seed(h, "feather_stream", real + '\0');
  // Read from the end: 3 % 7 = 3 cuts, then sizes 7, 1 and 5 in that order. The message is
  // therefore sliced 7, 1, 5 and the remainder.
  seed(h, "feather_stream_split3", real + std::string("\x05\x01\x07", 3) + '\x03');
  // A lone zero byte means zero cuts and an empty message.
  seed(h, "empty_message", std::string(1, '\0'));
  seed(h, "empty_feather_stream", bytes_field(1, "") + '\0');
  seed(h, "repeated_field_last_wins", bytes_field(1, "first") + bytes_field(1, "second") + '\0');
  // Unknown fields of every wire type, placed before the real field so the decoder must skip them:
  // varint, fixed64 (8 bytes), fixed32 (4 bytes), a group holding a varint, and a length-delimited
  // field.
  const std::string unknown = tag(2, 0) + varint(300) + tag(3, 1) + std::string(8, 'f') + tag(4, 5) + "abcd" +
                              tag(5, 3) + tag(6, 0) + varint(1) + tag(5, 4) + bytes_field(7, "unknown bytes");
  seed(h, "unknown_fields", unknown + real + '\0');
  // A group containing an empty inner group, properly closed, before the real message.
  seed(h, "nested_groups", tag(9, 3) + tag(10, 3) + tag(10, 4) + tag(9, 4) + real + '\0');
  // A group is opened and never closed, so the real message ends up inside it.
  seed(h, "unterminated_group", tag(9, 3) + real + '\0');
  // Field 1 arrives as a varint instead of length-delimited bytes.
  seed(h, "wrong_wire_type", tag(1, 0) + varint(5) + '\0');
  seed(h, "truncated", real.substr(0, real.size() - 3) + '\0');
  // The declared length of 1000 runs far past the five bytes that follow.
  seed(h, "length_past_end", tag(1, 2) + varint(1000) + "short" + '\0');
  // A ten-byte varint: nine continuation bytes and a terminating 0x01.
  seed(h, "overlong_varint", tag(2, 0) + std::string(9, '\xff') + '\x01' + '\0');
  // The tag is spelled in more bytes than needed, followed by a length of 3 and three payload
  // bytes.
  seed(h, "padded_tag", std::string("\x8a\x80\x80\x80\x00", 5) + varint(3) + "abc" + '\0');
}

template <class T>
void proto_seed(std::uint8_t index, const std::string& name, const T& message) {
  seed("proto_messages", name, std::string(1, static_cast<char>(index)) + message.SerializeAsString());
}

void proto_messages() {
  // The index is the decoder's position in proto_messages.cpp's table.
  v2::VolumeInfo volume;
  // Shared sample messages. The same volume and version are embedded in several responses below.
  volume.set_volume_id("vo-0123456789");
  volume.set_name("data");
  volume.mutable_created_at()->set_seconds(1'700'000'000);
  volume.set_ref("main");
  v2::VersionInfo version;
  version.set_version_id(42);
  version.set_sequence_number(7);
  version.set_parent_id(41);
  version.set_ref("main");
  version.set_primary_pack_id(std::string(64, 'a'));
  version.set_commit_id("0190a4c2-7d1e-7000-8000-000000000001");

  v2::CreateVolumeResponse created;
  *created.mutable_volume() = volume;
  // Indices run 0..17 in call order, one per decoder. Index 9 is reused for three GetFile shapes
  // that differ only in how the content is carried.
  proto_seed(0, "create_volume", created);
  proto_seed(1, "delete_volume", v2::DeleteVolumeResponse());
  v2::GetVolumeResponse got;
  *got.mutable_volume() = volume;
  *got.mutable_version() = version;
  proto_seed(2, "get_volume", got);
  v2::ListVolumesResponse listed;
  for (const char* name : {"data", "models"}) {
    auto* item = listed.add_volumes();
    item->set_name(name);
    item->set_volume_id(std::string("vo-") + name);
    item->set_state("ready");
  }
  listed.set_next_cursor("cursor-2");
  proto_seed(3, "list_volumes", listed);
  v2::ListVolumeVersionsResponse versions;
  *versions.add_versions() = version;
  proto_seed(4, "list_volume_versions", versions);
  v2::CreateRefResponse ref;
  ref.mutable_ref()->set_name("feature");
  ref.mutable_ref()->set_version_id(42);
  ref.mutable_ref()->set_parent_version_id(40);
  proto_seed(5, "create_ref", ref);
  proto_seed(6, "delete_ref", v2::DeleteRefResponse());
  v2::ListRefsResponse refs;
  *refs.add_refs() = ref.ref();
  proto_seed(7, "list_refs", refs);
  v2::ListFilesResponse files;
  auto* file = files.add_files();
  file->set_path("sub/file.bin");
  file->set_size(1234);
  file->set_mode(0644);
  file->set_kind(1);
  file->set_hash(vireo::volume_client::blake3_hex("x"));
  *files.mutable_version() = version;
  proto_seed(8, "list_files", files);

  v2::GetFileResponse inline_file;
  *inline_file.mutable_file() = *file;
  inline_file.set_inline_data("inline bytes");
  proto_seed(9, "get_file_inline", inline_file);
  // Starts as a copy of inline_file so it keeps the file entry; the version and chunk list are
  // added on top.
  v2::GetFileResponse chunked = inline_file;
  *chunked.mutable_version() = version;
  // Two chunks of 1 << 22 = 4,194,304 bytes each. The second starts where the first ends.
  for (std::uint64_t offset : {0ULL, 1ULL << 22}) {
    auto* chunk = chunked.mutable_chunked()->add_chunks();
    chunk->set_signed_download_uri("https://store.example/ab/abcdef?sig=1&exp=2");
    chunk->set_offset(offset);
    chunk->set_size(1 << 22);
    chunk->set_hash(std::string(64, 'b'));
    chunk->mutable_expires_at()->set_seconds(1'800'000'000);
  }
  proto_seed(9, "get_file_chunked", chunked);
  v2::GetFileResponse packed = inline_file;
  *packed.mutable_version() = version;
  auto* pack = packed.mutable_packed()->mutable_pack();
  pack->set_signed_download_uri("https://acct.blob.core.windows.net/c/aa/aa?sv=1");
  pack->set_offset(117);
  pack->set_size(12);
  pack->set_pack_id(std::string(64, 'c'));
  proto_seed(9, "get_file_packed", packed);

  v2::RequestUploadUrLsResponse urls;
  auto* url = urls.add_urls();
  url->set_object_key("ab/" + std::string(64, 'a'));
  url->set_signed_upload_uri("https://store.example/ab?sig=1");
  url->mutable_expires_at()->set_seconds(1'800'000'000);
  // A second URL entry that carries only the already_exists flag.
  urls.add_urls()->set_already_exists(true);
  proto_seed(10, "request_upload_urls", urls);
  v2::CommitStatus status;
  status.mutable_volume()->set_name("data");
  status.set_commit_id("0190a4c2-7d1e-7000-8000-000000000001");
  *status.mutable_version() = version;
  *status.mutable_latest_version() = version;
  status.mutable_intent()->mutable_path_deltas()->add_removes()->set_path("old");
  v2::CommitVersionResponse committed;
  *committed.mutable_status() = status;
  proto_seed(11, "commit_version", committed);
  v2::GetCommitStatusResponse commit_status;
  *commit_status.mutable_status() = status;
  commit_status.mutable_diff()->add_added("new");
  proto_seed(12, "get_commit_status", commit_status);

  runtime::CallFunctionResponse call;
  call.set_feather_stream("feather bytes");
  proto_seed(13, "call_function", call);
  runtime::EnqueueRemoteCallResponse enqueued;
  enqueued.set_call_id("call-0001");
  proto_seed(14, "enqueue", enqueued);
  runtime::PollRemoteCallResponse polled;
  polled.set_status(runtime::REMOTE_CALL_STATUS_COMPLETED);
  polled.add_results()->set_feather_stream("chunk 1");
  polled.set_cursor("3");
  auto* error = polled.add_errors();
  error->set_message("boom");
  error->mutable_exception()->set_kind("ValueError");
  proto_seed(15, "poll", polled);
  runtime::PurgeQueueResponse purged;
  (*purged.mutable_items_removed_by_function())["train"] = 3;
  (*purged.mutable_items_removed_by_function())["echo"] = 1;
  proto_seed(16, "purge_queue", purged);
  server::GetInternalWorkingTokenResponse token;
  token.set_access_token("wk-token");
  token.mutable_expires_at()->set_seconds(1'800'000'000);
  (*token.mutable_engines())["a"] = "b";
  proto_seed(17, "working_token", token);
  // Near-valid: a string that is not UTF-8 (proto3 refuses it), and a cut message.
  seed("proto_messages", "invalid_utf8_string", std::string(1, '\x0e') + bytes_field(1, "\xff\xfe"));
  const std::string whole = got.SerializeAsString();
  // Index 2 is the get_volume decoder, given only the first half of a real encoding.
  seed("proto_messages", "get_volume_truncated", std::string(1, '\x02') + whole.substr(0, whole.size() / 2));
}

void connect_error() {
  const std::string h = "connect_error";
  // Layout: message text, "\\" and one byte, then the body; the last four bytes are the escape
  // style, the code index and the HTTP status.
  const std::string tail("\x05\x04\x01\x94", 4);  // style, code, status 404 (big end last)
  // ConsumeRandomLengthString ends a string at a backslash followed by any character except
  // another backslash. "\\Z" therefore closes the message text and is dropped. The text includes a
  // quote, a non-ASCII character and slashes, so every escape style in json_escape has something
  // to change.
  seed(h, "connect_json", "volume \"x\" not found \xc3\xa9 /a/b\\Z" +
                              std::string("{\"code\":\"not_found\",\"message\":\"volume not found\"}") + tail);
  seed(h, "escapes", "m\\Z{\"code\" : \"unavailable\", \"message\" : \"line\\nnext \\u00e9\\u4e2d \\/ \\\\ \\\"q\\\"\"}" + tail);
  // A surrogate-pair escape, which json_escape never writes, so only the any-body checks meet it.
  seed(h, "surrogate_escape", "m\\Z{\"message\":\"\\ud83d\\ude00\"}" + tail);
  // Not JSON at all, and given its own tail so its status differs from the JSON seeds.
  seed(h, "html_proxy", "m\\Z<html><body><h1>502 Bad Gateway</h1></body></html>" + std::string("\x00\x00\x01\xf6", 4));
  seed(h, "plain_text_invalid_utf8", "m\\Zupstream \xff\xfe reset" + std::string("\x00\x00\x01\xf7", 4));
  // The string value is never closed, and neither is the object.
  seed(h, "unterminated", "m\\Z{\"code\":\"internal\",\"message\":\"cut" + tail);
  seed(h, "plus_hex_escape", "m\\Z{\"message\":\"\\u+41\\u+0041\"}" + tail);
}

// Each seed is taken whole as the header value; none has trailing control bytes.
void retry_after() {
  const std::string h = "retry_after";
  seed(h, "seconds", "120");
  seed(h, "padded_plus", " \t+5\t ");
  seed(h, "http_date", "Wed, 21 Oct 2015 07:28:00 GMT");
  seed(h, "max_ms", "18446744073709551");
  // This seed and max_ms are neighbouring integers that mark the edge named by their seed names.
  seed(h, "overflow", "18446744073709552");
  seed(h, "fraction", "1.5");
  seed(h, "negative", "-1");
  seed(h, "control_byte", "1\x01");
}

void auth_token() {
  const std::string h = "auth_token";
  // ConsumeIntegral adds the raw bytes to the type's minimum. Twelve 0x01 bytes therefore give a
  // negative seconds and a negative nanos, so these seeds hit the rejected branch of the explicit
  // check.
  const std::string tail(12, '\x01');  // an explicit timestamp: nanos, then seconds (end)
  server::GetInternalWorkingTokenResponse token;
  token.set_access_token("wk-Zm9vYmFy.token");
  token.mutable_expires_at()->set_seconds(1'800'000'000);
  // The accepted expiry comes to 1,800,000,000 × 10^9 + 500 = 1,800,000,000,000,000,500 ns, which
  // is below the int64 maximum.
  token.mutable_expires_at()->set_nanos(500);
  seed(h, "valid", token.SerializeAsString() + tail);
  server::GetInternalWorkingTokenResponse no_expiry;
  no_expiry.set_access_token("wk");
  seed(h, "missing_expiry", no_expiry.SerializeAsString() + tail);
  server::GetInternalWorkingTokenResponse bad = token;
  // 9,223,372,037 × 10^9 exceeds the int64 maximum of 9,223,372,036,854,775,807.
  bad.mutable_expires_at()->set_seconds(9'223'372'037);  // past the largest instant in nanoseconds
  seed(h, "expiry_too_late", bad.SerializeAsString() + tail);
  // bad keeps the 500 nanos; only the seconds turn negative.
  bad.mutable_expires_at()->set_seconds(-1);
  seed(h, "negative_expiry", bad.SerializeAsString() + tail);
  bad = token;
  // One past the largest accepted nanos value of 999,999,999.
  bad.mutable_expires_at()->set_nanos(1'000'000'000);
  seed(h, "nanos_out_of_range", bad.SerializeAsString() + tail);
  bad = token;
  // A tab and DEL both fall outside the printable range 32..126, so no bearer header may be built.
  bad.set_access_token("tok\tenwith\x7f");
  seed(h, "token_not_printable", bad.SerializeAsString() + tail);
  // Exactly twelve bytes, all consumed by the explicit timestamp, which leaves an empty wire
  // answer.
  seed(h, "explicit_max", std::string("\x07\xff\xff\xff\x36\x5c\x85\x86\x26\x15\x0e\x49", 12));
}

void urls() {
  const std::string h = "urls";
  // Layout: header name, "\\" and one byte, the URL; then 17 bytes: attempt, base, TLS flag.
  const std::string tail = std::string(8, '\x02') + std::string(8, '\x00') + '\x01';
  for (const auto& [name, url] : std::vector<std::pair<std::string, std::string>>{
           {"https", "https://api.example.com:443/path?q=1#frag"},
           {"http_ipv4", "http://127.0.0.1:50051"},
           {"bare_authority", "localhost:8080"},
           {"ipv6", "https://[::1]:443/"},
           {"userinfo", "https://user:pw@host.example:8443"},
           {"azure_blob", "https://acct.BLOB.core.windows.net:443/c/blob?sv=2021&sig=x"},
           {"bad_port", "http://host:65536"},
           {"two_colons", "host:1:2"},
           {"no_host", "https://:443/"},
       }) {
    // The header name ends at the "\\Z" terminator; the URL and the 17 control bytes follow.
    seed(h, name, "x-ms-blob-type\\Z" + url + tail);
  }
  // Same header name in different letter case, with a blob-store host.
  seed(h, "azure_with_header", "X-MS-Blob-Type\\Zhttps://a.blob.core.windows.net/c" + tail);
}

void data_pack() {
  // The harness's own step script: any bytes drive it; a few shapes to start from.
  const std::string h = "data_pack";
  // The strings come from the front and end at each "\\Z"; the repeated trailing bytes feed the
  // integer choices read from the end.
  seed(h, "members", std::string("hello world\\Zsecond member\\Zthird\\Z") + std::string(40, '\x03'));
  seed(h, "duplicates", std::string("same\\Zsame\\Z") + std::string(24, '\x07'));
  seed(h, "made_up_hash", std::string(32, 'H') + "bytes under a forged hash\\Z" + std::string(48, '\x02'));
  // Also a real sealed pack, for the corpus's variety.
  vireo::volume_upload::DataPackBuilder builder;
  // Members are stored under their true BLAKE3. The append result is dropped because each name
  // differs.
  for (std::string member : {"alpha", "beta", "gamma"}) (void)builder.append(vireo::volume_client::blake3(member), member);
  // The sealed object's own bytes become a raw input, shaped differently from the step scripts
  // above.
  seed(h, "sealed_pack_bytes", *std::move(builder).seal().data());
}

void intent_frames() {
  const std::string h = "intent_frames";
  seed(h, "few", std::string("dir/a.txt\\Zdir/b.bin\\Zold\\Z") + std::string(60, '\x05'));
  // Short paths plus control bytes, including a repeat-count byte region.
  seed(h, "repeated", std::string("p\\Zq\\Z") + std::string(40, '\x11') + "\x01\xff\x04");
  vireo::volume_upload::UploadedFile file;
  file.path = "a/b";
  file.content.mutable_empty();
  std::vector<vireo::volume_upload::UploadedFile> upserts{file};
  // A single recursive remove of "/", the shape the harness checks as a whole-tree replacement.
  std::vector<vireo::volume_upload::PathRemove> removes{{"/", true}};
  // The encoder's output is seeded as-is; it is not laid out as a step script.
  seed(h, "encoded_frames", vireo::volume_upload::encode_path_intent_frames(upserts, removes));
}

void notebook_analyzer() {
  const std::string h = "notebook_analyzer";
  // The ASCII record separator, placed between the code pieces of each seed.
  const std::string rs = "\x1e";
  seed(h, "imports_and_uses", "import os" + rs + "x = 1" + rs + "y = os.sep" + rs + "print(y)");
  seed(h, "functions_classes",
       "def f(a, b=1, *args, c, **kw):\n    return a + g(b)\n" + rs + "def g(x):\n    return x * 2\n" + rs +
           "class C(Base, metaclass=M):\n    attr = f(1, c=2)\n    def m(self): return self.attr\n" + rs +
           "class Base: pass\nclass M(type): pass\n" + rs + "C().m()");
  seed(h, "comprehensions_walrus",
       "data = [1, 2, 3]" + rs + "squares = {k: v for k in data if (v := k * k) > 1}" + rs +
           "total = sum(x for x in squares.values())\nprint(total, v)");
  seed(h, "match_and_typing",
       "match command.split():\n    case [\"go\", direction]: move(direction)\n    case Point(x=0, y=yy): pass\n"
       "    case {\"k\": kk, **rest}: pass\n    case _: pass\n" +
           rs + "type Alias[T] = list[T]\ndef first[T](xs: list[T]) -> T: return xs[0]\n");
  seed(h, "scopes",
       "counter = 0" + rs +
       "def bump():\n    global counter\n    counter += 1\n    def inner():\n        nonlocal_x = 1\n"
       "        def deeper():\n            nonlocal nonlocal_x\n            nonlocal_x += 1\n        return deeper\n"
       "    return inner\n" +
           rs + "del counter" + rs + "from math import *\nlambda q=pi: q\n" + rs + "bump()");
  seed(h, "fstrings_async",
       "name = 'x'" + rs + "msg = f\"{name!r:>{width}} {'nested' + f'{name}'}\"" + rs +
           "async def run():\n    async with lock:\n        async for item in stream():\n            await item\n"
           "    return [await z async for z in gen()]\n" +
           rs + "try:\n    run()\nexcept* ValueError as e:\n    raise\nfinally:\n    print(msg)");
  seed(h, "syntax_errors", "x = (1," + rs + "def f(:\n  pass" + rs + "  indented\n" + rs + "print('ok')");
  // The explicit length keeps the NUL inside the first piece. The second piece mixes tab and space
  // indentation.
  seed(h, "null_byte_and_tabs", std::string("a = 1\0b = 2", 11) + rs + "if a:\n\tx = 1\n        y = 2\n" + rs + "a");
  // 300 balanced parentheses, then 5000 unclosed brackets, to stress nesting depth.
  seed(h, "deep_nesting", std::string(300, '(') + "x" + std::string(300, ')') + rs + std::string(5000, '[') + rs + "x");
  seed(h, "non_ascii", "caf\xc3\xa9 = 1" + rs + "\xe5\x90\x8d\xe5\x89\x8d = caf\xc3\xa9\n# \xf0\x9f\x98\x80\n" + rs +
                           "print(\xe5\x90\x8d\xe5\x89\x8d, \"\xf0\x9f\x98\x80\")");
  seed(h, "missing_name", "print(undefined_name)");
  // The coding cookie declares latin-1 while the bytes that follow are UTF-8.
  seed(h, "coding_cookie", "# -*- coding: latin-1 -*-\ns = '\xc3\xa9'\n" + rs + "s");
}

void volume_download() {
  // Layout: the GetFile body, the object store's script, then (from the end) the body's length in
  // two bytes (low, high) and a byte whose low bit 1 means status 200.
  const std::string h = "volume_download";
  const auto with_tail = [](const std::string& body, const std::string& script) {
    // Length as low byte then high byte, then the flag byte. Example: a 300-byte body appends
    // 0x2C, 0x01, 0x01. Two bytes cover lengths up to 65,535.
    return body + script + static_cast<char>(body.size() & 0xFF) + static_cast<char>(body.size() >> 8) + '\x01';
  };
  v2::GetFileResponse inline_file;
  inline_file.mutable_file()->set_path("file.bin");
  inline_file.mutable_file()->set_size(5);
  inline_file.set_inline_data("hello");
  seed(h, "inline", with_tail(inline_file.SerializeAsString(), ""));
  v2::GetFileResponse packed;
  packed.mutable_version()->set_version_id(42);
  auto* pack = packed.mutable_packed()->mutable_pack();
  pack->set_signed_download_uri("https://store.test/packs/p?sig=1");
  pack->set_offset(100);
  pack->set_size(300);
  // An empty GetFile body with an object-store script made of zero bytes.
  seed(h, "packed_honest", with_tail(packed.SerializeAsString(), std::string(4, '\0')));
  seed(h, "packed_short_then_honest", with_tail(packed.SerializeAsString(), std::string("\0\0\x02", 3)));
  // The offset plus the size of 300 wraps past 2^64.
  packed.mutable_packed()->mutable_pack()->set_offset(UINT64_MAX - 10);
  seed(h, "packed_overflowing_range", with_tail(packed.SerializeAsString(), ""));
  v2::GetFileResponse chunked;
  chunked.mutable_version()->set_version_id(42);
  for (std::uint64_t offset : {0, 64, 128}) {
    auto* chunk = chunked.mutable_chunked()->add_chunks();
    chunk->set_signed_download_uri("https://store.test/chunks/" + std::to_string(offset) + "?sig=1");
    chunk->set_offset(offset);
    chunk->set_size(64);
  }
  seed(h, "chunked_honest", with_tail(chunked.SerializeAsString(), std::string(6, '\0')));
  // Only the middle chunk gets a declared hash; the other two carry none.
  chunked.mutable_chunked()->mutable_chunks(1)->set_hash(std::string(64, 'a'));
  seed(h, "chunked_bad_hash", with_tail(chunked.SerializeAsString(), std::string(6, '\0')));
  // No protobuf body here: an error JSON followed by its own four control bytes.
  seed(h, "not_found", std::string("{\"code\":\"not_found\",\"message\":\"no such file\"}") + "\x34\x00\x00\x04");
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the corpus root; anything else prints usage and exits with 2.
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <corpus directory>\n";
    return 2;
  }
  // Must be set before the seeding functions, since seed() builds every path from it. Each
  // function writes only its own harness directory.
  g_root = argv[1];
  direct_call_response();
  proto_messages();
  connect_error();
  retry_after();
  auth_token();
  urls();
  data_pack();
  intent_frames();
  notebook_analyzer();
  volume_download();
  return 0;
}
