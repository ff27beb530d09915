#include "quorvant/commerce/normalise/merchant_classifier.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/ascii.hpp"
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

/// Texts up to this many bytes are worked on in stack buffers.
constexpr std::size_t INLINE_BYTES = 256;
/// Haystacks up to this many bytes are searched with an inline loop; longer
/// ones with the library search.
constexpr std::size_t INLINE_SEARCH_BYTES = 64;


// For each byte, the character it adds to the alphanumeric form of a text
// ("a"-"z" for letters of either case, digits as they are), 0 for none.
constexpr std::array<char, 256> ALNUM_LOWER = [] {
  std::array<char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) {
    t[static_cast<std::size_t>(c)] = static_cast<char>(c);
    t[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<char>(c);
  }
  return t;
}();

// Whole 64-bit words of a text, the first byte lowest (the x86-64 order).
static_assert(std::endian::native == std::endian::little);
std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
void store8(char* p, std::uint64_t w) noexcept { std::memcpy(p, &w, 8); }
/// The bytes of p[i, n) (fewer than eight) in memory order, zero-filled.
std::uint64_t load_tail(const char* p, std::size_t i, std::size_t n) noexcept {
  const std::size_t k = n - i;
  if (k == 0) return 0;
  if (n >= 8) {  // one load that ends at n, shifted into place
    return load8(p + n - 8) >> (8 * (8 - k));
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p + i, k);
  return w;
}
constexpr std::uint64_t BYTES_01 = 0x0101010101010101ULL;
constexpr std::uint64_t BYTES_7F = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t BYTES_80 = 0x8080808080808080ULL;
/// Mask of the first `n` bytes of a word in memory order (all of it from eight on).
constexpr std::uint64_t low_bytes_mask(std::size_t n) noexcept {
  if (n >= 8) return ~std::uint64_t{0};
  return (std::uint64_t{1} << (8 * n)) - 1;
}
/// Index in memory order of the byte that the lowest set flag of a mask marks.
std::size_t first_flagged(std::uint64_t mask) noexcept { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }
/// Clears the flag that first_flagged found.
std::uint64_t drop_first_flag(std::uint64_t mask) noexcept { return mask & (mask - 1); }
/// ASCII letters of eight bytes lower-cased; every other byte stays.
constexpr std::uint64_t lower8(std::uint64_t w) noexcept {
  const std::uint64_t x = w & BYTES_7F;
  const std::uint64_t at_least_a = x + (0x80 - 'A') * BYTES_01;
  const std::uint64_t beyond_z = x + (0x80 - 'Z' - 1) * BYTES_01;
  return w | (((at_least_a & ~beyond_z & ~w) & BYTES_80) >> 2);
}
/// 0x80 in each byte of eight that equals `c`, 0 elsewhere.
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) noexcept {
  const std::uint64_t x = w ^ (c * BYTES_01);
  return ~(((x & BYTES_7F) + BYTES_7F) | x | BYTES_7F);
}

// A fixed list of words of up to seven bytes, each packed with its length
// into one integer, in a small open-addressing table built at compile time.
template <std::size_t N>
class ShortWords {
 public:
  static constexpr std::size_t MAX_LENGTH = 7;

  explicit constexpr ShortWords(const std::array<std::string_view, N>& words) {
    slots_.fill(EMPTY);
    for (std::string_view word : words) {
      if (word.size() > MAX_LENGTH) throw "word too long to pack";  // a compile-time error
      std::uint64_t key = word.size();
      for (std::size_t i = 0; i < word.size(); ++i)
        key |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * (i + 1));
      std::size_t k = slot_of(key);
      while (slots_[k] != EMPTY && slots_[k] != key) k = (k + 1) % SLOTS;
      slots_[k] = key;
      max_length_ = std::max(max_length_, word.size());
    }
  }

  /// Whether the `n` bytes at `s` are one of the words; eight bytes must be
  /// readable at `s`.
  [[nodiscard]] bool contains_padded(const char* s, std::size_t n) const noexcept {
    if (n > max_length_) return false;
    const std::uint64_t key = n | (load8(s) & low_bytes_mask(n)) << 8;
    for (std::size_t k = slot_of(key);; k = (k + 1) % SLOTS) {
      if (slots_[k] == key) return true;
      if (slots_[k] == EMPTY) return false;
    }
  }

 private:
  static constexpr std::size_t SLOTS = 64;
  static_assert(N < SLOTS / 2);
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};  // no key: the length byte is at most 7
  static constexpr std::size_t slot_of(std::uint64_t key) noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 58);
  }

  std::array<std::uint64_t, SLOTS> slots_{};
  std::size_t max_length_ = 0;
};

constexpr ShortWords LEADING(LEADING_LABELS);
constexpr ShortWords COMPOUND(COMPOUND_SUFFIX_LABELS);

bool never_evidence(std::string_view word) noexcept {
  return std::find(NEVER_EVIDENCE.begin(), NEVER_EVIDENCE.end(), word) != NEVER_EVIDENCE.end();
}

// A scratch array of `n` elements: on the stack when small, else on the heap.
// Boost's small_vector does the same job, but its size bookkeeping costs a
// classification about 5 % more instructions (five of these per call).
template <typename T, std::size_t Inline>
class Scratch {
 public:
  explicit Scratch(std::size_t n) : data_(small_) { reserve(n); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  /// Room for `n` elements; earlier contents are not kept.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    big_.reset(new T[n]);  // left uninitialised: every element is written before it is read
    data_ = big_.get();
    capacity_ = n;
  }
  [[nodiscard]] T* data() noexcept { return data_; }
  [[nodiscard]] const T* data() const noexcept { return data_; }

 private:
  T small_[Inline];
  std::unique_ptr<T[]> big_;
  T* data_;
  std::size_t capacity_ = Inline;
};

// Whether `needle` occurs in `hay` (the empty needle always does).
[[gnu::always_inline]] inline bool occurs(std::string_view hay, std::string_view needle) noexcept {
  const std::size_t m = needle.size();
  if (m == 0) return true;
  if (m > hay.size()) return false;
  if (hay.size() > INLINE_SEARCH_BYTES) return hay.find(needle) != std::string_view::npos;
  const char first = needle[0];
  for (std::size_t i = 0, last = hay.size() - m; i <= last; ++i) {
    if (hay[i] != first) continue;
    std::size_t j = 1;
    while (j + 8 <= m && load8(hay.data() + i + j) == load8(needle.data() + j)) j += 8;
    while (j < m && hay[i + j] == needle[j]) ++j;
    if (j == m) return true;
  }
  return false;
}

// MARKETPLACE_DOMAINS and RESELLER_DOMAINS as one open-addressing hash table,
// built once from the immutable tables. A text is hashed by its length and
// its first eight bytes only, which a domain's suffixes give with one load.
class SiteIndex {
 public:
  SiteIndex() {
    const std::size_t count = MARKETPLACE_DOMAINS.size() + RESELLER_DOMAINS.size();
    std::size_t bits = 4;
    while ((std::size_t{1} << bits) < 4 * count) ++bits;
    shift_ = 64 - bits;
    slots_.resize(std::size_t{1} << bits);
    mask_ = slots_.size() - 1;
    // Marketplaces first: an entry of both tables counts as a marketplace.
    for (std::string_view e : MARKETPLACE_DOMAINS) add(e, MerchantCategory::MAJOR_MARKETPLACE);
    for (std::string_view e : RESELLER_DOMAINS) add(e, MerchantCategory::RESELLER_SPECIALIST);
  }

  /// The table holding the `n` bytes at `s`: MAJOR_MARKETPLACE,
  /// RESELLER_SPECIALIST, or UNVERIFIED for neither. Eight bytes must be
  /// readable at `s`.
  [[nodiscard]] MerchantCategory find_padded(const char* s, std::size_t n) const noexcept {
    const std::size_t key = filter_key(static_cast<unsigned char>(s[0]), n);
    if (((filter_[key / 64] >> (key % 64)) & 1) == 0) return MerchantCategory::UNVERIFIED;
    const std::uint64_t head = load8(s) & low_bytes_mask(n);
    for (std::size_t k = slot_of(head, n);; k = (k + 1) & mask_) {
      const Slot& slot = slots_[k];
      if (slot.text == nullptr) return MerchantCategory::UNVERIFIED;
      if (slot.head == head && slot.length == n && (n <= 8 || std::memcmp(slot.text + 8, s + 8, n - 8) == 0))
        return slot.category;
    }
  }

 private:
  struct Slot {
    const char* text = nullptr;
    std::size_t length = 0;
    std::uint64_t head = 0;  // the first eight bytes, zero-filled
    MerchantCategory category = MerchantCategory::UNVERIFIED;
  };

  // A cheap first test: one bit for each pair of first byte and length that
  // some entry has (an empty text reads its zero padding as first byte).
  static constexpr std::size_t filter_key(unsigned char first, std::size_t n) noexcept {
    return (first + n * 8U) % 256U;
  }

  [[nodiscard]] std::size_t slot_of(std::uint64_t head, std::size_t n) const noexcept {
    return static_cast<std::size_t>(((head + n) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  void add(std::string_view e, MerchantCategory category) {
    std::uint64_t head = 0;
    if (!e.empty()) std::memcpy(&head, e.data(), std::min<std::size_t>(e.size(), 8));
    // An entry's text must not be null: an empty view may carry a null pointer.
    static constexpr char EMPTY[] = "";
    std::size_t k = slot_of(head, e.size());
    for (; slots_[k].text != nullptr; k = (k + 1) & mask_)
      if (std::string_view(slots_[k].text, slots_[k].length) == e) return;
    slots_[k] = Slot{e.empty() ? EMPTY : e.data(), e.size(), head, category};
    const std::size_t key = filter_key(e.empty() ? 0 : static_cast<unsigned char>(e[0]), e.size());
    filter_[key / 64] |= std::uint64_t{1} << (key % 64);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t shift_ = 0;
  std::array<std::uint64_t, 4> filter_{};
};

const SiteIndex& site_index() {
  static const SiteIndex index;
  return index;
}

/// Zero bytes kept after a lowered domain, so that eight bytes can be read at
/// any of its positions.
constexpr std::size_t PADDING = 16;

// A domain lower-cased and stripped, with its site-table category and the
// positions of its dots.
class DomainForm {
 public:
  explicit DomainForm(std::string_view domain) : buffer_(domain.size() + PADDING), dots_(domain.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(domain.data());
    std::size_t b = 0, e = domain.size();
    while (b < e && platform::ascii::is_python_space(p[b])) ++b;
    while (e > b && platform::ascii::is_python_space(p[e - 1])) --e;
    if (scan(domain.substr(b, e - b), true)) return;
    // Other than ASCII: the full Unicode lower case, then the host's strip.
    std::string repaired;
    const std::string lowered = text::lower(text::ensure_utf8(domain, repaired));
    const std::string_view d = text::strip(lowered);
    buffer_.reserve(d.size() + PADDING);
    dots_.reserve(d.size());
    scan(d, false);
  }

  [[nodiscard]] std::string_view view() const noexcept { return d_; }
  [[nodiscard]] MerchantCategory site() const noexcept { return site_; }

  /// The distinctive label: leading labels dropped from the front, then the
  /// label before the public suffix (one or two labels).
  [[nodiscard]] std::string_view sld() const noexcept {
    const std::string_view d = d_;
    const std::uint32_t* dots = dots_.data();
    const std::size_t count = dot_count_;
    std::size_t start = 0, k = 0;  // the first label left, and the first dot after it
    for (;;) {
      const std::size_t end = k < count ? dots[k] : d.size();
      if (!LEADING.contains_padded(d.data() + start, end - start)) break;
      if (k == count) return {};
      start = end + 1;
      ++k;
    }
    const std::size_t left = count - k;
    if (left == 0) return d.substr(start);
    const std::size_t last = dots[count - 1];
    const std::size_t second_start = left >= 2 ? dots[count - 2] + 1 : start;
    if (left >= 2 && COMPOUND.contains_padded(d.data() + second_start, last - second_start)) {
      const std::size_t third_start = left >= 3 ? dots[count - 3] + 1 : start;
      return d.substr(third_start, dots[count - 2] - third_start);
    }
    return d.substr(second_start, last - second_start);
  }

 private:
  // Copies `src` lower-cased (ASCII letters; other bytes as they are) into the
  // buffer, eight bytes at a time, noting its dots; then looks up `src` and
  // every suffix that follows a dot. Gives false, having done nothing useful,
  // for text that is not all ASCII when `ascii_only`.
  [[gnu::always_inline]] bool scan(std::string_view src, bool ascii_only) noexcept {
    const char* in = src.data();
    char* out = buffer_.data();
    std::uint32_t* dots = dots_.data();
    const std::size_t n = src.size();
    std::size_t count = 0;
    std::uint64_t high = 0;
    const auto chunk = [&](std::size_t at, std::uint64_t w) noexcept {
      high |= w;
      store8(out + at, lower8(w));
      for (std::uint64_t m = bytes_equal(w, '.'); m != 0; m = drop_first_flag(m))
        dots[count++] = static_cast<std::uint32_t>(at + first_flagged(m));
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) chunk(i, load8(in + i));
    chunk(i, load_tail(in, i, n));
    store8(out + i + 8, 0);
    if (ascii_only && (high & BYTES_80) != 0) return false;

    const SiteIndex& index = site_index();
    bool marketplace = false, reseller = false;
    const auto note = [&](MerchantCategory found) noexcept {
      marketplace |= found == MerchantCategory::MAJOR_MARKETPLACE;
      reseller |= found == MerchantCategory::RESELLER_SPECIALIST;
    };
    if (n != 0) note(index.find_padded(out, n));
    for (std::size_t k = 0; k < count && !marketplace; ++k) note(index.find_padded(out + dots[k] + 1, n - dots[k] - 1));
    const MerchantCategory site = marketplace ? MerchantCategory::MAJOR_MARKETPLACE
                                  : reseller  ? MerchantCategory::RESELLER_SPECIALIST
                                              : MerchantCategory::UNVERIFIED;
    d_ = std::string_view(out, n);
    site_ = site;
    dot_count_ = count;
    return true;
  }

  Scratch<char, INLINE_BYTES + PADDING> buffer_;
  Scratch<std::uint32_t, INLINE_BYTES> dots_;  // ascending
  std::string_view d_;
  MerchantCategory site_ = MerchantCategory::UNVERIFIED;
  std::size_t dot_count_ = 0;
};

// The alphanumeric form of a text and where each of its words ends: the
// ASCII bytes of a text's full lower case are its own ASCII bytes
// lower-cased, plus "k" for U+212A KELVIN SIGN and "i" (before a combining
// dot) for U+0130; every other character, and every byte of ill-formed UTF-8
// (read as U+FFFD), lower-cases to letters outside ASCII only, which just end
// a word. So no case mapping is needed.
class AlnumForm {
 public:
  explicit AlnumForm(std::string_view text) : alpha_(text.size()), ends_(text.size() / 2 + 1) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    char* alpha = alpha_.data();
    std::uint32_t* ends = ends_.data();
    std::size_t size = 0, words = 0, last_end = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char b = p[i];
      const char c = ALNUM_LOWER[b];
      if (c != 0) {
        alpha[size++] = c;
        continue;
      }
      if (b >= 0x80) [[unlikely]] {
        if (b == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) {  // U+212A
          alpha[size++] = 'k';
          i += 2;
          continue;
        }
        if (b == 0xC4 && i + 1 < n && p[i + 1] == 0xB0) {  // U+0130: "i", then a combining dot
          alpha[size++] = 'i';
          ++i;
        } else {
          // The rest of a run of such bytes (another script) is the same one separator.
          while (i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] != 0xE2 && p[i + 1] != 0xC4) ++i;
        }
      }
      // A separator ends a word when a letter or digit came since the last end.
      if (size != last_end) {
        ends[words++] = static_cast<std::uint32_t>(size);
        last_end = size;
      }
    }
    if (size != last_end) ends[words++] = static_cast<std::uint32_t>(size);
    size_ = size;
    words_ = words;
  }

  [[nodiscard]] std::string_view view() const noexcept { return {alpha_.data(), size_}; }
  [[nodiscard]] std::size_t words() const noexcept { return words_; }
  /// Where word `w` ends in view().
  [[nodiscard]] std::size_t end_of(std::size_t w) const noexcept { return ends_.data()[w]; }

 private:
  Scratch<char, INLINE_BYTES> alpha_;
  Scratch<std::uint32_t, INLINE_BYTES / 2 + 1> ends_;
  std::size_t size_ = 0;
  std::size_t words_ = 0;
};

// _is_match for any text.
bool match_text(std::string_view alpha_sld, std::string_view text) {
  if (text.empty()) return false;
  const AlnumForm form(text);
  const std::string_view alpha_text = form.view();
  if (alpha_text.empty()) return false;
  // Only the shorter form can occur in the other (at equal lengths either test is equality).
  if (alpha_text.size() >= alpha_sld.size() ? occurs(alpha_text, alpha_sld) : occurs(alpha_sld, alpha_text))
    return true;

  bool kept = false;
  std::size_t start = 0;
  for (std::size_t w = 0; w < form.words(); ++w) {
    const std::size_t end = form.end_of(w);
    const std::string_view word = alpha_text.substr(start, end - start);
    start = end;
    if (word.size() < MIN_WORD_LENGTH || never_evidence(word)) continue;
    if (!occurs(alpha_sld, word)) return false;
    kept = true;
  }
  return kept;
}

}  // namespace

MerchantCategory MerchantClassifier::classify(std::string_view domain, std::string_view title,
                                              std::optional<std::string_view> brand,
                                              std::optional<std::string_view> merchant_name) {
  const DomainForm form(domain);
  if (form.view().empty()) return MerchantCategory::UNVERIFIED;
  if (form.site() != MerchantCategory::UNVERIFIED) return form.site();

  const std::string_view sld = form.sld();
  Scratch<char, INLINE_BYTES> alpha_buffer(sld.size());
  char* alpha = alpha_buffer.data();
  std::size_t size = 0;
  // The label is lower case already, so its alphanumeric form is a filter.
  for (char c : sld) {
    const char a = ALNUM_LOWER[static_cast<unsigned char>(c)];
    if (a != 0) alpha[size++] = a;
  }
  const std::string_view alpha_sld(alpha, size);
  if (alpha_sld.size() < MIN_LABEL_LENGTH) return MerchantCategory::UNVERIFIED;

  if (brand && match_text(alpha_sld, *brand)) return MerchantCategory::OFFICIAL_BRAND;
  if (merchant_name && match_text(alpha_sld, *merchant_name)) return MerchantCategory::OFFICIAL_BRAND;
  if (match_text(alpha_sld, title)) return MerchantCategory::OFFICIAL_BRAND;
  return MerchantCategory::UNVERIFIED;
}

std::string MerchantClassifier::_extract_sld(std::string_view domain) {
  const DomainForm form(domain);
  return std::string(form.sld());
}

bool MerchantClassifier::_is_match(std::string_view alpha_sld, std::string_view text) {
  return match_text(alpha_sld, text);
}

}  // namespace quorvant::commerce
