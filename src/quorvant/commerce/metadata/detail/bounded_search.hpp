// Two ways to cut the work of a pattern search on a hostile page without
// changing what it finds: search only the text that a match can lie in, and
// skip the starts that a failed try has already ruled out. Pure and
// thread-safe; the texts must outlive the results.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "quorvant/platform/scan.hpp"

namespace quorvant::commerce::detail {

/// The page up to the end of the last occurrence of `closing` (ASCII, letters
/// in lower case; without case as the engine's IGNORECASE when `caseless`),
/// or nullopt when it does not occur. A pattern whose every match ends with
/// `closing`, and that looks no further ahead than its match, finds exactly
/// the same matches in this prefix: no match can end later, the engine only
/// explores paths that fail in the whole text too, and look-behind sees the
/// same text. Without a closing text there is no match at all.
[[nodiscard]] inline std::optional<platform::scan::CaselessText> through_last(
    const platform::scan::CaselessText& page, std::string_view closing, bool caseless) noexcept {
  namespace scan = platform::scan;
  const std::string_view text = page.text();
  std::size_t end = scan::npos;
  if (!caseless) {
    if (const std::size_t at = text.rfind(closing); at != std::string_view::npos) end = at + closing.size();
  } else {
    std::size_t last = scan::npos;
    for (std::size_t at = page.find(closing); at != scan::npos; at = page.find(closing, at + 1)) last = at;
    if (last != scan::npos) end = last + scan::caseless_prefix(text, last, closing);
  }
  if (end == scan::npos) return std::nullopt;
  return scan::CaselessText(text.substr(0, end), page);
}

/// The starts that failed anchored tries rule out, for a pattern shaped
/// `HEAD [^>]* REST` (or `[^>]+`), where HEAD matches no '>' and whether REST
/// matches at a place does not depend on where the match began. When the try
/// at p fails although HEAD matched p..e, no start s in [e, G) can match, G
/// being the first '>' at or after e (the end of the text when none): HEAD
/// at s ends at or before G, so does its `[^>]*`, and p's `[^>]*` reaches
/// every place that s's does, so a match from s would give one from p.
/// Tries must come in ascending order of start.
class TagSkip {
 public:
  /// Records that the try failed although HEAD matched up to `head_end`.
  void failed_after_head(std::string_view text, std::size_t head_end) noexcept {
    from_ = head_end;
    const void* gt = head_end < text.size() ? std::memchr(text.data() + head_end, '>', text.size() - head_end) : nullptr;
    until_ = gt == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(gt) - text.data());
  }
  /// Whether a try at `start` is known to fail.
  [[nodiscard]] bool ruled_out(std::size_t start) const noexcept { return start >= from_ && start < until_; }
  /// The end of the starts ruled out (a '>' or the end of the text).
  [[nodiscard]] std::size_t until() const noexcept { return until_; }

 private:
  std::size_t from_ = 0;
  std::size_t until_ = 0;
};

}  // namespace quorvant::commerce::detail
