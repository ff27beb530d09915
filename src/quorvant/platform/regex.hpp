// Regular expressions with the host's semantics, on PCRE2 (UTF + UCP, JIT).
// Entry point: Regex::search. Subjects must be valid UTF-8: repair outside
// text once with text::ensure_utf8 and then search it as often as needed.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvant::platform {

/// Flags of the host's engine that the system uses.
enum class RegexFlags : unsigned { none = 0, ignore_case = 1, dotall = 2 };
[[nodiscard]] constexpr RegexFlags operator|(RegexFlags a, RegexFlags b) noexcept {
  return static_cast<RegexFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
[[nodiscard]] constexpr bool has_flag(RegexFlags set, RegexFlags f) noexcept {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(f)) != 0;
}

/// PCRE2's match limit per start position: a search that hits it counts as no
/// match, so a hostile page cannot make one search run for long.
inline constexpr std::uint32_t REGEX_MATCH_LIMIT = 10'000'000;

/// One match: the span of the whole match and of each capturing group, as byte
/// offsets into the subject. Views stay valid as long as the subject does.
class RegexMatch {
 public:
  static constexpr std::size_t MAX_GROUPS = 9;

  /// Group `i` (0 = whole match), or nullopt when it did not take part.
  [[nodiscard]] std::optional<std::string_view> group(std::size_t i) const noexcept;
  /// Group `i`, or the empty text when it did not take part.
  [[nodiscard]] std::string_view group_or_empty(std::size_t i) const noexcept;
  [[nodiscard]] std::size_t start(std::size_t i = 0) const noexcept { return spans_[i].first; }
  [[nodiscard]] std::size_t end(std::size_t i = 0) const noexcept { return spans_[i].second; }
  [[nodiscard]] std::size_t group_count() const noexcept { return count_; }

 private:
  friend class Regex;
  static constexpr std::size_t UNSET = static_cast<std::size_t>(-1);
  std::string_view subject_;
  std::size_t count_ = 0;  // capturing groups, not counting group 0
  std::array<std::pair<std::size_t, std::size_t>, MAX_GROUPS + 1> spans_{};
};

/// A compiled pattern. Immutable once built and safe to use from any thread
/// (match data and JIT stacks are per thread). Not copyable: share it by
/// reference or pointer; compiled code is costly to duplicate.
///
/// The pattern text is the host's; the compiled form is rewritten where PCRE2
/// differs (`\s` becomes the host's whitespace set; under IGNORECASE, i and I
/// also admit U+0130 and U+0131). `pattern()` returns the text as given.
class Regex {
 public:
  /// Compiles `pattern`; throws ValueError when it is not a valid pattern or
  /// has more than RegexMatch::MAX_GROUPS groups. A moved-from Regex may only
  /// be assigned to or destroyed.
  explicit Regex(std::string_view pattern, RegexFlags flags = RegexFlags::none);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  [[nodiscard]] const std::string& pattern() const noexcept;
  [[nodiscard]] RegexFlags flags() const noexcept;
  [[nodiscard]] std::size_t group_count() const noexcept;

  /// Leftmost match at or after byte `start` (`re.search`), or nullopt, also
  /// when the search hits REGEX_MATCH_LIMIT or PCRE2 reports any error.
  /// Allocates nothing.
  /// Precondition: `subject` is valid UTF-8 and `start` is on a character
  /// boundary. Look-behind sees the text before `start`.
  [[nodiscard]] std::optional<RegexMatch> search(std::string_view subject,
                                                 std::size_t start = 0) const;

  /// The match that starts exactly at byte `start` (`re.match` at a
  /// position), or nullopt; same precondition and limits as search. Callers
  /// that know where a match can start (a literal found by scan) use it to
  /// skip the rest of the text.
  [[nodiscard]] std::optional<RegexMatch> match(std::string_view subject, std::size_t start) const;

  /// Every non-overlapping match in order (`re.finditer`): after an empty
  /// match a non-empty one may start at the same place, else the search moves
  /// on one character. Same precondition as search.
  template <typename F>
  void for_each(std::string_view subject, F&& f) const {
    for (auto m = search(subject); m; m = next_after(subject, *m)) f(*m);
  }

 private:
  static std::size_t next_char(std::string_view s, std::size_t pos) noexcept;
  [[nodiscard]] std::optional<RegexMatch> match_at(std::string_view subject, std::size_t start,
                                                   bool not_empty_here, bool anchored) const;
  /// The match that re.finditer gives after `prev`.
  [[nodiscard]] std::optional<RegexMatch> next_after(std::string_view subject, const RegexMatch& prev) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvant::platform
