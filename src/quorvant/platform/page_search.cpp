// The search driver. Why it finds what the engine finds: every start below
// `tried` has been tried or cannot match, and tries come in ascending order,
// so the first match found is the leftmost. A start s whose match holds the
// literal at m is tried at the first occurrence a >= s: s lies in that
// occurrence's window unless a gap byte lies between s and the anchor, and
// then the match's own occurrence m came earlier and its window held s.
#include "quorvant/platform/page_search.hpp"

#include <algorithm>

namespace quorvant::platform::search {

namespace {

[[nodiscard]] PageMatch from_engine(const RegexMatch& m) noexcept {
  PageMatch out{m.start(), m.end(), m.start(), m.end()};
  if (m.group_count() >= 1) {
    if (const auto g = m.group(1)) {
      out.group_start = m.start(1);
      out.group_end = m.end(1);
    } else {
      out.group_start = out.group_end = m.end();
    }
  }
  return out;
}

[[nodiscard]] std::optional<PageMatch> engine_search(const Regex& re, std::string_view text, std::size_t from) {
  if (auto m = re.search(text, from)) return from_engine(*m);
  return std::nullopt;
}

[[nodiscard]] std::size_t find_text(const scan::CaselessText& page, std::string_view needle, bool exact,
                                    std::size_t from) noexcept {
  return exact ? page.find_exact(needle, from) : page.find(needle, from);
}

// The last byte of `set` in text[floor, end), or npos.
[[nodiscard]] std::size_t last_of(std::string_view text, std::string_view set, std::size_t end,
                                  std::size_t floor) noexcept {
  if (set.size() <= 2 && !set.empty()) {
    return scan::rfind_either(text, set.front(), set.back(), end, floor);
  }
  for (std::size_t i = end; i > floor; --i) {
    if (set.find(text[i - 1]) != std::string_view::npos) return i - 1;
  }
  return scan::npos;
}

// Whether the literal at `at` is followed by a quote, the pattern's quoted
// value and a quote.
[[nodiscard]] bool quoted_value_at(std::string_view text, std::size_t at, const PagePattern& p) noexcept {
  const auto quote_at = [&](std::size_t i) { return i < text.size() && (text[i] == '"' || text[i] == '\''); };
  const std::size_t q = at + scan::caseless_prefix(text, at, p.literal.text);
  if (q == at || !quote_at(q)) return false;
  if (p.literal.exact) {
    return text.substr(q + 1, p.quoted_value.size()) == p.quoted_value && quote_at(q + 1 + p.quoted_value.size());
  }
  const std::size_t w = scan::caseless_prefix(text, q + 1, p.quoted_value);
  return w != 0 && quote_at(q + 1 + w);
}

}  // namespace

std::size_t find(const scan::CaselessText& page, const PageLiteral& literal, std::size_t from,
                 scan::Caseless mode) noexcept {
  if (literal.exact) return page.find_exact(literal.text, from);
  if (literal.key() == literal.text || page.has_fold_letters()) return page.find(literal.text, from, mode);
  // No fold letters: every caseless occurrence is ASCII, as long as the literal.
  const std::string_view text = page.text();
  for (std::size_t k = page.find(literal.key(), from + literal.key_at); k != scan::npos;
       k = page.find(literal.key(), k + 1)) {
    if (scan::caseless_prefix(text, k - literal.key_at, literal.text) == literal.text.size()) return k - literal.key_at;
  }
  return scan::npos;
}

std::optional<PageMatch> first_match(const scan::CaselessText& page, const PagePattern& p, std::size_t from) {
  const std::string_view text = page.text();
  std::size_t tried = from;
  std::size_t failed = 0;
  std::size_t closing = scan::npos;
  bool closing_known = false;
  const bool exact = p.literal.exact;

  // One anchored try at `s`; after the budget of failed tries, the engine
  // searches on from `s` (every start before it was tried or ruled out).
  std::optional<PageMatch> found;
  bool settled = false;
  const auto attempt = [&](std::size_t s) {
    if (failed == MAX_FAILED_TRIES) {
      found = engine_search(p.regex, text, s);
      settled = true;
      return;
    }
    if (p.fast != nullptr) {
      found = p.fast(text, s);
    } else if (auto m = p.regex.match(text, s)) {
      found = from_engine(*m);
    }
    if (found) {
      settled = true;
    } else {
      ++failed;
    }
  };

  for (std::size_t a = find(page, p.literal, from); a != scan::npos; a = find(page, p.literal, a + 1)) {
    if (!p.closing.empty()) {
      if (!closing_known || (closing != scan::npos && closing < a)) {
        closing = find_text(page, p.closing, exact, a);
        closing_known = true;
      }
      if (closing == scan::npos) return std::nullopt;
    }
    if (p.opening.empty()) {
      if (a < tried) continue;
      tried = a + 1;
      if (!p.quoted_value.empty() && !quoted_value_at(text, a, p)) continue;
      attempt(a);
      if (settled) return found;
      continue;
    }
    std::size_t anchor = a;
    if (p.anchor_quote) {
      anchor = scan::rfind_either(text, '"', '\'', a, tried);
      if (anchor == scan::npos) continue;  // a later occurrence decides
    }
    if (anchor < tried) continue;
    std::size_t lo = tried;
    if (!p.gap.empty()) {
      if (const std::size_t g = last_of(text, p.gap, anchor, tried); g != scan::npos) lo = g + 1;
    }
    const scan::CaselessText part(text.substr(0, std::min(text.size(), anchor + 4 * p.opening.size())), page);
    for (std::size_t s = find_text(part, p.opening, exact, lo); s != scan::npos && s <= anchor;
         s = find_text(part, p.opening, exact, s + 1)) {
      attempt(s);
      if (settled) return found;
    }
    tried = anchor + 1;
  }
  return std::nullopt;
}

}  // namespace quorvant::platform::search
