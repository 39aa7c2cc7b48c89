// Ranged reads of a remote upload source (a signed URL): up to 3 attempts of
// `GET <url>` with "range: bytes=<offset>-<end - 1>", paced by `remote_retry_delay_ms`.
//
//   auto piece = read_remote_range(source, offset, length, cancel);
//
// Answers: 2xx with exactly `length` bytes is the result (a body of another length fails at once
// with "remote range at offset <offset> returned <n> bytes, expected <length>"); 400, 401 and 403
// fail at once with "remote URL rejected ranged GET with HTTP <status>, likely expired"; 429 and
// 5xx are remembered as "remote ranged GET failed: HTTP <status>" and retried, as is a request
// that got no answer; any other status fails at once with that text. After the third attempt the
// remembered error is returned. All of these are transport errors. Each success logs at debug
// (target "vireo_volume_client::upload") "remote range read offset=<o> bytes=<n> attempt=<a>
// elapsed_ms=<ms>".
//
// Thread safety: any number of reads of one source may run at once.
#pragma once

#include <cstdint>
#include <expected>

#include "common/cancellation.h"
#include "volume_client/error.h"
#include "volume_upload/shared_bytes.h"
#include "volume_upload/upload_source.h"

namespace vireo::volume_upload {

// Attempts of one remote range read.
inline constexpr std::uint64_t kRemoteReadAttempts = 3;

// Bytes [offset, offset + length) of `source`. An overflowing range fails with "remote range
// overflows u64", a range past the size with "remote read_chunk out of range: <offset>+<length> >
// <size>", both before any request.
[[nodiscard]] std::expected<SharedBytes, volume_client::VolumeClientError> read_remote_range(
    const RemoteUrlSource& source, std::uint64_t offset, std::uint64_t length,
    const common::CancellationToken& cancel);

}  // namespace vireo::volume_upload
