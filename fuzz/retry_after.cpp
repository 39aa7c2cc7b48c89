// parse_retry_after_ms: the Retry-After header of any answer (the service's, a proxy's, the
// object store's) turned into a pause.
//
// Invariants: nothing escapes; the result agrees with a straightforward reading of the same rule
// (trim spaces and tabs, one optional '+', decimal digits, seconds * 1000 within 64 bits, every
// byte a tab or printable ASCII); a well-formed value built from a fuzzer-chosen number of seconds
// reads back.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "volume_client/retry_after.h"

namespace {

std::optional<std::uint64_t> reference(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
  return seconds * 1000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(vireo::volume_client::parse_retry_after_ms(value) == reference(value));

  FuzzedDataProvider input(data, size);
  const auto seconds = input.ConsumeIntegralInRange<std::uint64_t>(0, std::numeric_limits<std::uint64_t>::max() / 1000);
  const std::string spaces_before(input.ConsumeIntegralInRange<int>(0, 3), input.ConsumeBool() ? ' ' : '\t');
  const std::string spaces_after(input.ConsumeIntegralInRange<int>(0, 3), input.ConsumeBool() ? ' ' : '\t');
  const std::string zeros(input.ConsumeIntegralInRange<int>(0, 30), '0');
  const std::string sign = input.ConsumeBool() ? "+" : "";
  const std::string header = spaces_before + sign + zeros + std::to_string(seconds) + spaces_after;
  FUZZ_CHECK(vireo::volume_client::parse_retry_after_ms(header) == std::optional<std::uint64_t>(seconds * 1000));
  return 0;
}
