#include "quorvant/commerce/normalise/merchant_classifier.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce {

namespace text = platform::text;
using models::MerchantCategory;

namespace {

/// Host-name labels dropped from the front of a domain before its distinctive
/// label is taken.
constexpr std::array<std::string_view, 17> LEADING_LABELS{
    "www", "store", "shop", "app", "m", "us", "uk", "ca", "eu", "de", "fr", "es", "it", "jp", "cn", "in", "au"};
/// Second-level labels of compound public suffixes such as "co.uk".
constexpr std::array<std::string_view, 6> COMPOUND_SUFFIX_LABELS{"co", "com", "org", "net", "gov", "edu"};
/// Words too common to tie a text to a domain.
constexpr std::array<std::string_view, 3> NEVER_EVIDENCE{"the", "and", "official"};

/// Shortest distinctive label, and shortest word of a text, that counts.
constexpr std::size_t MIN_LABEL_LENGTH = 3;
constexpr std::size_t MIN_WORD_LENGTH = 3;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) noexcept {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_alnum_lower(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A sequence of bounded size kept on the stack; longer ones move to the heap.
template <typename T, std::size_t N>
class SmallVector {
 public:
  void push_back(T v) {
    if (size_ < small_.size()) {
      small_[size_++] = v;
      return;
    }
    if (heap_.empty()) heap_.assign(small_.begin(), small_.end());
    heap_.push_back(v);
    ++size_;
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const T* data() const noexcept { return size_ <= small_.size() ? small_.data() : heap_.data(); }
  [[nodiscard]] T operator[](std::size_t i) const noexcept { return data()[i]; }

 private:
  std::array<T, N> small_;
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

class Buffer : public SmallVector<char, 256> {
 public:
  [[nodiscard]] std::string_view view() const noexcept { return {data(), size()}; }
};

// A text whose ASCII bytes, lower-cased, are those of its full Unicode lower
// case: ASCII text itself, else its lower case (where U+212A gives "k" and
// U+0130 "i" plus a combining dot). Non-ASCII bytes only separate words.
class LowerSource {
 public:
  explicit LowerSource(std::string_view s) {
    if (is_ascii(s)) {
      view_ = s;
    } else {
      std::string repaired;
      storage_ = text::lower(text::ensure_utf8(s, repaired));
      view_ = storage_;
    }
  }
  [[nodiscard]] std::string_view view() const noexcept { return view_; }

 private:
  std::string storage_;
  std::string_view view_;
};

// The domain lower-cased, without surrounding whitespace.
class LoweredDomain {
 public:
  explicit LoweredDomain(std::string_view domain) {
    if (!is_ascii(domain)) {
      std::string repaired;
      storage_ = text::lower(text::ensure_utf8(domain, repaired));
      view_ = text::strip(storage_);
      return;
    }
    const std::string_view s = text::strip(domain);
    if (std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      view_ = s;
      return;
    }
    for (char c : s) lowered_.push_back(ascii_lower(c));
    view_ = lowered_.view();
  }
  [[nodiscard]] std::string_view view() const noexcept { return view_; }

 private:
  std::string storage_;
  Buffer lowered_;
  std::string_view view_;
};

// A site table with a filter in front: for each first byte, the lengths of
// the entries that begin with it, so that most suffixes of a domain are ruled
// out without hashing. Built once from the immutable table.
class SiteTable {
 public:
  explicit SiteTable(const TextSet& table) : table_(table) {
    for (std::string_view e : table) {
      if (e.empty() || e.size() >= 64) {
        unfiltered_ = true;
        continue;
      }
      lengths_[static_cast<unsigned char>(e.front())] |= std::uint64_t{1} << e.size();
    }
  }

  // Whether `d` is an entry or ends with "." and an entry.
  [[nodiscard]] bool matches(std::string_view d) const {
    if (holds(d)) return true;
    for (auto dot = d.find('.'); dot != std::string_view::npos; dot = d.find('.', dot + 1))
      if (holds(d.substr(dot + 1))) return true;
    return false;
  }

 private:
  [[nodiscard]] bool holds(std::string_view s) const {
    const bool possible = unfiltered_ || (!s.empty() && s.size() < 64 &&
                                          (lengths_[static_cast<unsigned char>(s.front())] >> s.size()) & 1U);
    return possible && table_.contains(s);
  }

  const TextSet& table_;
  std::array<std::uint64_t, 256> lengths_{};
  bool unfiltered_ = false;
};

const SiteTable& marketplaces() {
  static const SiteTable t(MARKETPLACE_DOMAINS);
  return t;
}

const SiteTable& resellers() {
  static const SiteTable t(RESELLER_DOMAINS);
  return t;
}

// The distinctive label of a domain already lower-cased and stripped.
std::string_view sld_of(std::string_view d) noexcept {
  for (;;) {
    const auto dot = d.find('.');
    const std::string_view first = d.substr(0, dot);
    if (!contains(LEADING_LABELS, first)) break;
    if (dot == std::string_view::npos) return {};
    d.remove_prefix(dot + 1);
  }
  const auto last_dot = d.rfind('.');
  if (last_dot == std::string_view::npos) return d;
  const auto second_dot = last_dot == 0 ? std::string_view::npos : d.rfind('.', last_dot - 1);
  const std::size_t second_start = second_dot == std::string_view::npos ? 0 : second_dot + 1;
  const std::string_view second_to_last = d.substr(second_start, last_dot - second_start);
  if (second_dot != std::string_view::npos && contains(COMPOUND_SUFFIX_LABELS, second_to_last)) {
    const auto third_dot = second_dot == 0 ? std::string_view::npos : d.rfind('.', second_dot - 1);
    const std::size_t third_start = third_dot == std::string_view::npos ? 0 : third_dot + 1;
    return d.substr(third_start, second_dot - third_start);
  }
  return second_to_last;
}

}  // namespace

MerchantCategory MerchantClassifier::classify(std::string_view domain, std::string_view title,
                                              std::optional<std::string_view> brand,
                                              std::optional<std::string_view> merchant_name) {
  const LoweredDomain lowered(domain);
  const std::string_view d = lowered.view();
  if (d.empty()) return MerchantCategory::UNVERIFIED;
  if (marketplaces().matches(d)) return MerchantCategory::MAJOR_MARKETPLACE;
  if (resellers().matches(d)) return MerchantCategory::RESELLER_SPECIALIST;

  // d is lower case already, so its label's alphanumeric form is a filter.
  Buffer alpha;
  for (char c : sld_of(d))
    if (is_alnum_lower(c)) alpha.push_back(c);
  const std::string_view alpha_sld = alpha.view();
  if (alpha_sld.size() < MIN_LABEL_LENGTH) return MerchantCategory::UNVERIFIED;

  if (brand && !brand->empty() && _is_match(alpha_sld, *brand)) return MerchantCategory::OFFICIAL_BRAND;
  if (merchant_name && !merchant_name->empty() && _is_match(alpha_sld, *merchant_name))
    return MerchantCategory::OFFICIAL_BRAND;
  if (!title.empty() && _is_match(alpha_sld, title)) return MerchantCategory::OFFICIAL_BRAND;
  return MerchantCategory::UNVERIFIED;
}

std::string MerchantClassifier::_extract_sld(std::string_view domain) {
  const LoweredDomain lowered(domain);
  return std::string(sld_of(lowered.view()));
}

bool MerchantClassifier::_is_match(std::string_view alpha_sld, std::string_view text) {
  if (text.empty()) return false;
  const LowerSource source(text);

  // The alphanumeric form is the words run together, so each word is a slice
  // of it; the word ends are kept while the form is built.
  Buffer alpha;
  SmallVector<std::size_t, 64> word_ends;
  bool in_word = false;
  for (char c : source.view()) {
    c = ascii_lower(c);
    if (is_alnum_lower(c)) {
      alpha.push_back(c);
      in_word = true;
    } else if (in_word) {
      word_ends.push_back(alpha.size());
      in_word = false;
    }
  }
  if (in_word) word_ends.push_back(alpha.size());
  const std::string_view alpha_text = alpha.view();
  if (alpha_text.empty()) return false;
  if (alpha_text.find(alpha_sld) != std::string_view::npos || alpha_sld.find(alpha_text) != std::string_view::npos)
    return true;

  bool kept = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < word_ends.size(); ++i) {
    const std::string_view word = alpha_text.substr(start, word_ends[i] - start);
    start = word_ends[i];
    if (word.size() < MIN_WORD_LENGTH || contains(NEVER_EVIDENCE, word)) continue;
    if (alpha_sld.find(word) == std::string_view::npos) return false;
    kept = true;
  }
  return kept;
}

}  // namespace quorvant::commerce
