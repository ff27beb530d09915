// Page-body decoding with the declared charset taken from the input (fields:
// the Content-Type charset, then the body; a lone field is a body without
// one, which may still declare a charset in a <meta> tag or a byte-order
// mark). Invariants: the text out is valid UTF-8, and decoding it again as
// declared UTF-8 gives it back unchanged (unless it begins with a byte-order
// mark of its own, which that second decoding drops).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorvant/platform/charset.hpp"

namespace {

using quorvant::platform::charset::decode_body;

constexpr std::size_t INPUT_CAP = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const auto f = quorvant::fuzz::fields(data, size, 2);
  std::optional<std::string_view> header;
  std::string_view body = f.back();
  if (f.size() == 2) header = f.front();

  const std::string out = decode_body(std::string(body), header);
  FUZZ_CHECK(quorvant::fuzz::valid_utf8(out), out);
  if (!out.starts_with("\xEF\xBB\xBF")) {
    FUZZ_CHECK(decode_body(out, std::string_view("utf-8")) == out, out);
  }
  return 0;
}
