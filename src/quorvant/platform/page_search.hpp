// One search driver for every page pattern: a pattern is described once (its
// compiled regex and what any match of it must hold), and first_match /
// for_each_match find exactly what the engine's own search finds, trying the
// engine only where a match can start. Entry points: PagePattern,
// first_match, for_each_match, contains. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "quorvant/platform/regex.hpp"
#include "quorvant/platform/scan.hpp"

namespace quorvant::platform::search {

/// One match: its span and its group 1 (the whole match when the pattern
/// has no group), as offsets into the searched text.
struct PageMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t group_start = 0;
  std::size_t group_end = 0;
  [[nodiscard]] std::string_view group(std::string_view text) const noexcept {
    return text.substr(group_start, group_end - group_start);
  }
};

/// A matcher equal to `regex.match(text, start)` written by hand for speed;
/// it must give exactly the engine's answer on every valid UTF-8 text.
using AnchoredMatcher = std::optional<PageMatch> (*)(std::string_view text, std::size_t start);

/// A literal every match holds (ASCII, letters in lower case; compared
/// without case as the engine's IGNORECASE does, or as written when
/// `exact`). Its part of `key_size` bytes from `key_at` (all of it when 0)
/// is the key that the page index holds: on a page without the four fold
/// letters, an occurrence of the literal is an occurrence of the key with the
/// rest around it, so a find is an index look-up. An exact literal is its
/// own key.
struct PageLiteral {
  std::string_view text;
  std::size_t key_at = 0;
  std::size_t key_size = 0;
  bool exact = false;
  [[nodiscard]] constexpr std::string_view key() const noexcept {
    return key_size == 0 ? text.substr(key_at) : text.substr(key_at, key_size);
  }
};

/// What the driver knows of a pattern. The driver finds the literal's
/// occurrences in order; for each, it tries the places where a match can
/// start that holds it: the occurrence itself when `opening` is empty (every
/// match starts with the literal), else each occurrence of `opening` (with
/// which every match starts) after the last byte of `gap` before the anchor
/// and no later than the anchor. The anchor is the literal's occurrence, or,
/// with `anchor_quote`, the last quote before it (the literal then lies in a
/// quoted value, and `gap` holds the bytes that cannot lie between a match's
/// start and that quote).
struct PagePattern {
  const Regex& regex;
  PageLiteral literal;
  std::string_view opening = {};
  std::string_view gap = {};
  bool anchor_quote = false;
  /// A text (as `literal`, exact likewise) that every match holds after its
  /// literal: when none follows an occurrence, no match starts there or later.
  std::string_view closing = {};
  AnchoredMatcher fast = nullptr;
  /// With an empty `opening`: every match starts with the literal, a quote,
  /// this value (compared as the literal) and a quote, as `name=["']value["']`
  /// does. Places without it are passed over without asking the engine.
  std::string_view quoted_value = {};
};

/// Anchored tries that may fail before a search hands over to the engine's
/// own search from there on. On a hostile page one failed try can cost as
/// much as the rest of the page; the engine's single search keeps such pages
/// as fast as it makes them.
inline constexpr std::size_t MAX_FAILED_TRIES = 16;

/// The leftmost match of `p` at or after `from`: what p.regex.search gives.
/// `page` must be valid UTF-8 and `from` on a character boundary.
[[nodiscard]] std::optional<PageMatch> first_match(const scan::CaselessText& page, const PagePattern& p,
                                                   std::size_t from = 0);

/// Calls `f(match)` for every match of `p` in order, as re.finditer gives
/// them (the patterns of a table never match the empty text).
template <typename F>
void for_each_match(const scan::CaselessText& page, const PagePattern& p, F&& f) {
  for (auto m = first_match(page, p); m; m = first_match(page, p, m->end)) f(*m);
}

/// The first occurrence of `literal` at or after `from` (caseless as `mode`
/// says; the same for every mode on a page without fold letters), or npos.
[[nodiscard]] std::size_t find(const scan::CaselessText& page, const PageLiteral& literal, std::size_t from = 0,
                               scan::Caseless mode = scan::Caseless::regex) noexcept;

/// Whether `literal` occurs in the page.
[[nodiscard]] inline bool contains(const scan::CaselessText& page, const PageLiteral& literal,
                                   scan::Caseless mode = scan::Caseless::regex) noexcept {
  return find(page, literal, 0, mode) != scan::npos;
}

}  // namespace quorvant::platform::search
