// Fast literal scans over page text, used to find where a pattern can start
// before the regular-expression engine is asked (see Regex::match). Entry
// point: find_caseless. All functions are pure, thread-safe and noexcept.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvant::platform::scan {

inline constexpr std::size_t npos = std::string_view::npos;

/// Whether the processor runs AVX2 code (asked once).
[[nodiscard]] bool has_avx2() noexcept;

/// Which non-ASCII letters an ASCII letter of a caseless needle also admits.
enum class Caseless {
  /// The regular-expression engine under IGNORECASE: i and I also admit
  /// U+0130 and U+0131, k and K admit U+212A, s and S admit U+017F.
  regex,
  /// Text that equals the needle once lower-cased (text::lower): only U+212A
  /// lower-cases to an ASCII letter (k) without a combining mark after it;
  /// U+0130 (to "i" + U+0307) is admitted for an i that ends the needle.
  lower,
};

/// Bytes of `hay` from `pos` that match `needle` (ASCII, letters in lower
/// case) letter for letter without case, or 0 when they do not.
[[nodiscard]] std::size_t caseless_prefix(std::string_view hay, std::size_t pos, std::string_view needle,
                                          Caseless mode = Caseless::regex) noexcept;

/// First position at or after `from` where `needle` (ASCII, letters in lower
/// case, not empty) matches as caseless_prefix does, or npos.
[[nodiscard]] std::size_t find_caseless(std::string_view hay, std::string_view needle, std::size_t from = 0,
                                        Caseless mode = Caseless::regex) noexcept;

/// A text prepared for repeated caseless scans: it knows whether it holds
/// any of the four non-ASCII letters that some modes admit (U+0130, U+0131,
/// U+017F, U+212A). Without them, which is nearly every page, a scan only
/// needs to look for ASCII. The text must outlive this object.
class CaselessText {
 public:
  /// Looks for the four letters once (one pass over `text`).
  explicit CaselessText(std::string_view text) noexcept;
  /// A prefix or other part of `whole`'s text, sharing what `whole` found.
  CaselessText(std::string_view part, const CaselessText& whole) noexcept : text_(part), folds_(whole.folds_) {}
  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  /// find_caseless over the text.
  [[nodiscard]] std::size_t find(std::string_view needle, std::size_t from = 0,
                                 Caseless mode = Caseless::regex) const noexcept;
  /// First occurrence of `needle` (ASCII) exactly as written, or npos.
  [[nodiscard]] std::size_t find_exact(std::string_view needle, std::size_t from = 0) const noexcept;
  /// Whether the text holds U+0130, U+0131, U+017F or U+212A: when not,
  /// every caseless occurrence of an ASCII needle is ASCII, as long as it.
  [[nodiscard]] bool has_fold_letters() const noexcept { return folds_; }

  /// Most needles an index holds.
  static constexpr std::size_t MAX_INDEXED = 8;
  /// As the one-argument form, and may in the same pass find every caseless
  /// occurrence of each needle (ASCII, letters in lower case as find wants
  /// them), so that later finds of exactly these needles are look-ups. An
  /// index is made at most for MAX_INDEXED needles and only of a text
  /// without the four letters; results of find are the same either way.
  /// Parts made from this text share none of the index. The needles' texts
  /// must outlive this object; may throw std::bad_alloc.
  CaselessText(std::string_view text, const std::string_view* needles, std::size_t count);
  /// As the indexing form, for text not yet known to be valid UTF-8: also
  /// sets `valid` to text::is_valid_utf8(text), checked in the same pass
  /// where it can be. Finds are those of the one-argument form either way
  /// (an ill-formed text is not indexed). May throw std::bad_alloc.
  CaselessText(std::string_view text, const std::string_view* needles, std::size_t count, bool& valid);
  /// Two indexes of one text in one pass, for callers that look for more
  /// needles than one index holds: `first` as the indexing forms make it
  /// for `needles` (with `valid` set as the checking form sets it, or null
  /// for a text known to be valid), `second` for `more`. Finds of either are
  /// those of the one-argument form; when the text is not valid UTF-8,
  /// neither is indexed. May throw std::bad_alloc.
  static void index_pair(std::string_view text, std::span<const std::string_view> needles,
                         std::span<const std::string_view> more, bool* valid, std::optional<CaselessText>& first,
                         std::optional<CaselessText>& second);

 private:
  // Both indexing forms; `valid_out` null: the text is known to be valid.
  CaselessText(std::string_view text, const std::string_view* needles, std::size_t count, bool* valid_out);
  // Not yet looked at: index() fills it in.
  CaselessText(std::string_view text, bool folds) noexcept : text_(text), folds_(folds) {}
  // The indexing pass over text_, which also fills `second` (of the same
  // text) for `more` when it is given.
  void index(const std::string_view* needles, std::size_t count, bool* valid_out, const std::string_view* more,
             std::size_t more_count, CaselessText* second);

  std::string_view text_;
  bool folds_;
  std::size_t indexed_ = 0;
  std::string_view needles_[MAX_INDEXED]{};
  std::vector<std::size_t> hits_[MAX_INDEXED];  // ascending
};

/// Last position before `end` that holds one of the bytes `a` and `b`, at or
/// after `floor`; npos when there is none.
[[nodiscard]] std::size_t rfind_either(std::string_view hay, char a, char b, std::size_t end,
                                       std::size_t floor = 0) noexcept;

}  // namespace quorvant::platform::scan
