// Shared helpers of the fuzz targets: splitting an input into fields, an
// independent UTF-8 check, and a check macro that aborts with the evidence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::fuzz {

/// Fields are separated by U+001E (record separator), which seeds can write
/// by hand and the fuzzer finds quickly; at most `max_fields`, the last one
/// takes the rest of the input.
inline std::vector<std::string_view> fields(const std::uint8_t* data, std::size_t size,
                                            std::size_t max_fields) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < max_fields) {
    const std::size_t sep = rest.find('\x1e');
    if (sep == std::string_view::npos) break;
    out.push_back(rest.substr(0, sep));
    rest.remove_prefix(sep + 1);
  }
  out.push_back(rest);
  return out;
}

/// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past
/// U+10FFFF), written apart from the library so that it checks the library.
inline bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n + 1;
  }
  return true;
}

/// Whether the check group `name` is switched off through the environment
/// (QUORVANT_FUZZ_SKIP="utf8,..."): long runs use it to look past a finding
/// that is already reported until it is fixed. Unset in CI.
inline bool skipped(std::string_view name) {
  static const std::string list = [] {
    const char* v = std::getenv("QUORVANT_FUZZ_SKIP");
    return v == nullptr ? std::string() : "," + std::string(v) + ",";
  }();
  return list.find("," + std::string(name) + ",") != std::string::npos;
}

[[noreturn]] inline void fail(const char* what, const char* file, int line, std::string_view detail) {
  // Control and non-ASCII bytes are written as \xHH so that the evidence
  // survives a terminal and a log file.
  std::string shown;
  for (char ch : detail.substr(0, 4000)) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c < 0x7f) || c == '\n') {
      shown += ch;
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      shown += "\\x";
      shown += HEX[c >> 4];
      shown += HEX[c & 0xF];
    }
  }
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n  detail: %s\n", file, line, what, shown.c_str());
  std::abort();
}

}  // namespace quorvant::fuzz

/// Aborts (a libFuzzer finding) when `cond` is false, printing `detail`.
#define FUZZ_CHECK(cond, detail)                                                  \
  do {                                                                            \
    if (!(cond)) ::quorvant::fuzz::fail(#cond, __FILE__, __LINE__, (detail));     \
  } while (0)
