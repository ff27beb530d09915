// JSON reading with the host reader's semantics, on Boost.JSON's basic_parser:
// the handler builds the values itself so that every floating-point number is
// read from its own text (correctly rounded) and integers that do not fit in 64
// bits are kept exactly (a tagged NaN whose digits live in the document's
// memory resource). Texts are read first by a reader of our own that also
// takes what the host reads and Boost.JSON refuses (NaN and Infinity
// literals, lone surrogate escapes) and copies strings in whole runs;
// Boost.JSON's parser reads what it refuses.
#include "quorvant/platform/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <emmintrin.h>

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>

#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::platform::json {

namespace bj = boost::json;

namespace {

// What from_chars cannot represent: decide between overflow (infinity, as the
// host's float() gives for 1e400) and underflow (a signed zero) from the
// decimal magnitude of the first significant digit.
double out_of_range_value(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  std::size_t i = negative ? 1 : 0;
  long long int_digits = 0;       // significant digits before the point
  long long leading_zeros = 0;    // zeros after the point before the first significant digit
  bool seen_significant = false;
  for (; i < text.size() && ascii::is_digit(text[i]); ++i) {
    if (text[i] != '0') seen_significant = true;
    if (seen_significant) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && ascii::is_digit(text[i]); ++i) {
      if (!seen_significant) {
        if (text[i] != '0') seen_significant = true;
        else ++leading_zeros;
      }
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    constexpr long long CAP = 1'000'000'000'000LL;
    for (; i < text.size() && ascii::is_digit(text[i]); ++i) {
      if (exponent < CAP) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  // Decimal magnitude: the value lies in [10^(m-1), 10^m).
  long long magnitude = (int_digits > 0 ? int_digits : -leading_zeros) + exponent;
  double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

// Most numbers on pages are short prices: when the digits fit in 2^53 and the
// decimal exponent is within 22, digits and power of ten are both exact
// doubles, so one multiplication or division is correctly rounded.
bool fast_double(std::string_view text, double& out) noexcept {
  static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  for (; i < text.size() && ascii::is_digit(text[i]); ++i) {
    if (mantissa != 0 || text[i] != '0') ++digits;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (digits > 15) return false;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && ascii::is_digit(text[i]); ++i) {
      if (mantissa != 0 || text[i] != '0') ++digits;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
      --exponent;
      if (digits > 15 || exponent < -22) return false;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    int e = 0;
    for (; i < text.size() && ascii::is_digit(text[i]); ++i) {
      e = e * 10 + (text[i] - '0');
      if (e > 100) return false;
    }
    exponent += exp_negative ? -e : e;
  }
  if (i != text.size() || exponent < -22 || exponent > 22) return false;
  double d = static_cast<double>(mantissa);  // exact: at most 15 digits
  d = exponent < 0 ? d / POW10[-exponent] : d * POW10[exponent];
  out = negative ? -d : d;
  return true;
}

// A parsed document's memory: a bump arena. Parsed documents are read, never
// edited, and dropped whole, so this saves an allocation per value. Its own
// type tells the values of our documents from all others.
class DocumentArena final : public bj::memory_resource {
 public:
  DocumentArena() = default;
  DocumentArena(const DocumentArena&) = delete;
  DocumentArena& operator=(const DocumentArena&) = delete;
  ~DocumentArena() override {
    while (head_ != nullptr) ::operator delete(std::exchange(head_, head_->next));
  }

 private:
  // Blocks of doubling size, each headed by the link to the one before.
  struct Block {
    Block* next;
  };

  void* do_allocate(std::size_t n, std::size_t align) override {
    auto p = (cursor_ + (align - 1)) & ~(align - 1);
    if (head_ == nullptr || p + n > end_) {
      next_size_ = std::max(next_size_ * 2, n + align + sizeof(Block));
      auto* b = static_cast<Block*>(::operator new(next_size_));
      b->next = head_;
      head_ = b;
      cursor_ = reinterpret_cast<std::uintptr_t>(b + 1);
      end_ = reinterpret_cast<std::uintptr_t>(b) + next_size_;
      p = (cursor_ + (align - 1)) & ~(align - 1);
    }
    cursor_ = p + n;
    return reinterpret_cast<void*>(p);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  [[nodiscard]] bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }

  Block* head_ = nullptr;
  std::uintptr_t cursor_ = 0;
  std::uintptr_t end_ = 0;
  std::size_t next_size_ = 512;
};

// The dynamic type of our documents' storage (Boost.JSON wraps the arena).
const std::type_info& document_storage_type() {
  static const bj::storage_ptr probe = bj::make_shared_resource<DocumentArena>();
  const bj::memory_resource& arena = *probe.get();
  return typeid(arena);
}

// An integer beyond 64 bits is a quiet NaN whose payload, with the next bit
// set (NaN literals and arithmetic leave the payload zero), is the address of
// its digits in the document's arena: a 32-bit length, then the digits. The
// arena lives as long as any value of the document, copies included, since
// copies share their storage.
constexpr std::uint64_t BIG_INTEGER_TAG = 0x7FFC000000000000ULL;
constexpr std::uint64_t PAYLOAD_MASK = (std::uint64_t{1} << 50) - 1;

std::optional<double> store_big_integer(bj::memory_resource& arena, std::string_view digits) {
  auto* record = static_cast<char*>(arena.allocate(sizeof(std::uint32_t) + digits.size(), alignof(std::uint32_t)));
  const auto address = reinterpret_cast<std::uintptr_t>(record);
  if ((address & ~PAYLOAD_MASK) != 0) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(digits.size());
  std::memcpy(record, &length, sizeof length);
  std::memcpy(record + sizeof length, digits.data(), digits.size());
  return std::bit_cast<double>(BIG_INTEGER_TAG | address);
}

bool is_integer_text(std::string_view text) noexcept { return text.find_first_of(".eE") == std::string_view::npos; }

// An integer the host refuses to read: more than MAX_INTEGER_DIGITS digits.
bool too_many_digits(std::string_view integer) noexcept {
  return integer.size() - (integer.front() == '-' ? 1 : 0) > MAX_INTEGER_DIGITS;
}

// Builds values on Boost.JSON's value_stack, as its own parser does, but reads
// every floating-point number from its text.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Builder() : storage_(bj::make_shared_resource<DocumentArena>()) { stack_.reset(storage_); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_object_begin(bj::error_code&) { return true; }
  // A repeated key keeps the last value at the first key's place, as a Python
  // dict does; value_stack's object construction does exactly that.
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    const bool ok = push_number(text);
    number_.clear();
    if (!ok) ec = bj::error::syntax;
    return ok;
  }

  // A number text that is not a 64-bit integer: a float, or an integer beyond
  // 64 bits of at most MAX_INTEGER_DIGITS digits (the host refuses longer ones).
  bool push_number(std::string_view text) {
    if (is_integer_text(text)) {
      if (too_many_digits(text)) return false;
      const auto tagged = store_big_integer(*storage_, text);
      if (!tagged) return false;
      stack_.push_double(*tagged);
      return true;
    }
    double d = 0.0;
    if (fast_double(text, d)) {
      stack_.push_double(d);
      return true;
    }
    const char* last = text.data() + text.size();
    auto [ptr, err] = std::from_chars(text.data(), last, d);
    if (err == std::errc::result_out_of_range) {
      d = out_of_range_value(text);
    } else if (err != std::errc() || ptr != last) {
      return false;
    }
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  void push_float(double d) { stack_.push_double(d); }

  [[nodiscard]] bj::value take() { return stack_.release(); }

 private:
  bj::storage_ptr storage_;
  bj::value_stack stack_;
  std::string number_;
};


// Where the reader below sends what it reads: values built on the Builder.
class BuilderSink {
 public:
  explicit BuilderSink(Builder& b) : b_(b) {}
  bool begin_object() { return true; }
  bool end_object(std::size_t n) { return b_.on_object_end(n, ec_); }
  bool begin_array() { return true; }
  bool end_array(std::size_t n) { return b_.on_array_end(n, ec_); }
  bool key(std::string_view k) { return b_.on_key(bj::string_view(k.data(), k.size()), k.size(), ec_); }
  bool string(std::string_view s) { return b_.on_string(bj::string_view(s.data(), s.size()), s.size(), ec_); }
  bool boolean(bool v) { return b_.on_bool(v, ec_); }
  bool null() { return b_.on_null(ec_); }
  // NaN, Infinity and -Infinity.
  bool special(double d, std::string_view) {
    b_.push_float(d);
    return true;
  }
  bool number(std::string_view t, bool integer) {
    if (integer) {
      const char* last = t.data() + t.size();
      std::int64_t i = 0;
      if (auto [p, err] = std::from_chars(t.data(), last, i); err == std::errc() && p == last) {
        return b_.on_int64(i, bj::string_view(t.data(), t.size()), ec_);
      }
      std::uint64_t u = 0;
      if (auto [p, err] = std::from_chars(t.data(), last, u); err == std::errc() && p == last) {
        return b_.on_uint64(u, bj::string_view(t.data(), t.size()), ec_);
      }
    }
    return b_.push_number(t);
  }

 private:
  Builder& b_;
  bj::error_code ec_;
};

// Or an EventHandler's calls, with the numbers the Builder would refuse
// refused here too.
class EventSink {
 public:
  explicit EventSink(EventHandler& h) : h_(h) {}
  bool begin_object() { return h_.begin_object(); }
  bool end_object(std::size_t) { return h_.end_object(); }
  bool begin_array() { return h_.begin_array(); }
  bool end_array(std::size_t) { return h_.end_array(); }
  bool key(std::string_view k) { return h_.key(k); }
  bool string(std::string_view s) { return h_.string(s); }
  bool boolean(bool v) { return h_.boolean(v); }
  bool null() { return h_.null(); }
  bool special(double, std::string_view literal) { return h_.number(literal); }
  bool number(std::string_view t, bool integer) { return !(integer && too_many_digits(t)) && h_.number(t); }

 private:
  EventHandler& h_;
};

// The second reader: JSON as the host's reader takes it, for the texts that
// Boost.JSON refuses. Besides plain JSON it reads NaN, Infinity and
// -Infinity, and a surrogate escape without its partner as U+FFFD. Builds
// through the same Builder, so values come out exactly as from the first.
template <class Sink>
class TolerantReader {
 public:
  TolerantReader(std::string_view text, Sink& sink) : s_(text), b_(sink) {}

  bool read() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return pos_ == s_.size();
  }

 private:
  bool value(std::size_t depth) {
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    switch (c) {
      case '{': return container(depth + 1, true);
      case '[': return container(depth + 1, false);
      case '"': {
        std::string_view str;
        return string(str) && b_.string(str);
      }
      case 't': return literal("true") && b_.boolean(true);
      case 'f': return literal("false") && b_.boolean(false);
      case 'n': return literal("null") && b_.null();
      case 'N': return literal("NaN") && b_.special(std::numeric_limits<double>::quiet_NaN(), "NaN");
      case 'I': return literal("Infinity") && b_.special(std::numeric_limits<double>::infinity(), "Infinity");
      default:
        if (c == '-' && literal("-Infinity")) return b_.special(-std::numeric_limits<double>::infinity(), "-Infinity");
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // An array or an object (its members: a key, ':' and a value).
  bool container(std::size_t depth, bool is_object) {
    if (depth > MAX_DEPTH) return false;
    const char close = is_object ? '}' : ']';
    ++pos_;
    if (!(is_object ? b_.begin_object() : b_.begin_array())) return false;
    std::size_t n = 0;
    skip_space();
    if (!peek(close)) {
      while (true) {
        skip_space();
        if (is_object) {
          std::string_view key;
          if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key) || !b_.key(key)) return false;
          skip_space();
          if (!peek(':')) return false;
          skip_space();
        }
        if (!value(depth)) return false;
        ++n;
        skip_space();
        if (peek(close)) break;
        if (!peek(',')) return false;
      }
    }
    return is_object ? b_.end_object(n) : b_.end_array(n);
  }

  // A string literal into `out`: a view of the text itself when it holds no
  // escape, else of buf_, where the runs between escapes are copied whole
  // (the text is valid UTF-8 already).
  bool string(std::string_view& out) {
    buf_.clear();
    ++pos_;
    bool escaped = false;
    while (true) {
      const std::size_t run = string_stop(s_, pos_);
      if (run == s_.size() || static_cast<unsigned char>(s_[run]) < 0x20) return false;
      if (s_[run] == '"' && !escaped) {
        out = s_.substr(pos_, run - pos_);
        pos_ = run + 1;
        return true;
      }
      if (!escaped) buf_.reserve(s_.size() - pos_);  // no regrowth on a long escaped string
      buf_.append(s_.data() + pos_, run - pos_);
      pos_ = run + 1;
      if (s_[run] == '"') {
        out = buf_;
        return true;
      }
      escaped = true;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': buf_.push_back('"'); break;
        case '\\': buf_.push_back('\\'); break;
        case '/': buf_.push_back('/'); break;
        case 'b': buf_.push_back('\b'); break;
        case 'f': buf_.push_back('\f'); break;
        case 'n': buf_.push_back('\n'); break;
        case 'r': buf_.push_back('\r'); break;
        case 't': buf_.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // the next escape stands on its own
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
          text::append_utf8(buf_, cp);
          break;
        }
        default: return false;
      }
    }
  }

  bool hex4(char32_t& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
      const int d = ascii::hex_value(h);
      if (d < 0) return false;
      out = out * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
  bool number() {
    const std::size_t start = pos_;
    auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && ascii::is_digit(s_[pos_])) ++pos_;
      return pos_ - from;
    };
    (void)peek('-');
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    bool integer = true;
    if (peek('.')) {
      integer = false;
      if (digits() == 0) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!peek('+')) (void)peek('-');
      if (digits() == 0) return false;
    }
    return b_.number(s_.substr(start, pos_ - start), integer);
  }

  bool peek(char c) noexcept {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skip_space() noexcept {
    while (pos_ < s_.size() && ascii::is_json_space(s_[pos_])) ++pos_;
  }

  std::string_view s_;
  Sink& b_;
  std::size_t pos_ = 0;
  std::string buf_;
};

// What the host's reader refuses before reading: a leading byte-order mark,
// invalid UTF-8.
bool refused_outright(std::string_view text) {
  return (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") || !text::is_valid_utf8(text);
}

// Into a std::string or a Writer.
template <class Out>
void append_quoted(Out& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = string_stop(s, 0); i < s.size(); i = string_stop(s, i + 1)) {
    auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_compact(std::string& out, const bj::value& root) {
  // Iterative, so that the rendering of a deeply nested value never depends
  // on the C++ stack.
  struct Frame {
    const bj::value* container;
    std::size_t index;
  };
  Writer w(out, Writer::Layout::compact);
  std::vector<Frame> stack;
  auto enter = [&](const bj::value& v) {
    switch (v.kind()) {
      case bj::kind::array: w.open('['); stack.push_back({&v, 0}); break;
      case bj::kind::object: w.open('{'); stack.push_back({&v, 0}); break;
      case bj::kind::null: w.null(); break;
      case bj::kind::bool_: w.boolean(v.get_bool()); break;
      case bj::kind::int64: w.integer(v.get_int64()); break;
      case bj::kind::uint64: w.raw(std::to_string(v.get_uint64())); break;
      case bj::kind::double_:
        if (auto digits = big_integer(v)) w.raw(*digits);
        else w.number(v.get_double());
        break;
      case bj::kind::string: w.string(v.get_string()); break;
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.container->is_array()) {
      const auto& arr = f.container->get_array();
      if (f.index == arr.size()) {
        w.close(']');
        stack.pop_back();
        continue;
      }
      w.element();
      enter(arr[f.index++]);
    } else {
      const auto& obj = f.container->get_object();
      if (f.index == obj.size()) {
        w.close('}');
        stack.pop_back();
        continue;
      }
      const auto& kv = *(obj.begin() + static_cast<std::ptrdiff_t>(f.index++));
      w.key(kv.key());
      enter(kv.value());
    }
  }
}

}  // namespace

std::size_t string_stop(std::string_view s, std::size_t from) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = from;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const auto stops = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  for (; i + 16 <= s.size(); i += 16) {
    if (const unsigned mask = stops(i); mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  if (i < s.size() && s.size() >= 16) {
    // The last 16 bytes, less those already looked at.
    const std::size_t last = s.size() - 16;
    const unsigned mask = stops(last) & (~0U << (i - last));
    return mask != 0 ? last + static_cast<std::size_t>(std::countr_zero(mask)) : s.size();
  }
  for (; i < s.size(); ++i) {
    if (p[i] == '"' || p[i] == '\\' || p[i] < 0x20) return i;
  }
  return s.size();
}

std::optional<bj::value> parse(std::string_view text) {
  if (refused_outright(text)) return std::nullopt;
  // Our own reader first: it copies a string between escapes in whole runs,
  // where Boost.JSON's escaped-string path goes byte by byte (the pages that
  // JSON lines carry are one long escaped string). Both build through the
  // same Builder; the texts it refuses still get Boost.JSON's reading.
  {
    Builder builder;
    BuilderSink sink(builder);
    if (TolerantReader(text, sink).read()) return builder.take();
  }
  bj::parse_options options;
  options.max_depth = MAX_DEPTH;
  bj::basic_parser<Builder> parser(options);
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!ascii::is_json_space(text[i])) return std::nullopt;
  }
  return parser.handler().take();
}

bool read_events(std::string_view text, EventHandler& handler) {
  if (refused_outright(text)) return false;
  EventSink sink(handler);
  return TolerantReader(text, sink).read();
}

std::optional<std::string_view> big_integer(const bj::value& v) noexcept {
  if (!v.is_double()) return std::nullopt;
  const auto bits = std::bit_cast<std::uint64_t>(v.get_double());
  if ((bits & ~PAYLOAD_MASK) != BIG_INTEGER_TAG) return std::nullopt;
  const bj::memory_resource& storage = *v.storage().get();
  if (typeid(storage) != document_storage_type()) return std::nullopt;
  const auto* record = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(bits & PAYLOAD_MASK));
  std::uint32_t length = 0;
  std::memcpy(&length, record, sizeof length);
  return std::string_view(record + sizeof length, length);
}

std::optional<double> as_float(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_: return v.get_bool() ? 1.0 : 0.0;
    case bj::kind::int64: return static_cast<double>(v.get_int64());
    case bj::kind::uint64: return static_cast<double>(v.get_uint64());
    case bj::kind::double_: {
      if (auto digits = big_integer(v)) return scaled_integer(*digits, 0);
      return v.get_double();
    }
    default: return std::nullopt;
  }
}

std::optional<double> scaled_integer(std::string_view digits, unsigned places) {
  // The digits with the point moved, read by from_chars: correctly rounded,
  // as the host's true division of integers is.
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::string buf;
  buf.reserve(digits.size() + places + 3);
  if (negative) buf.push_back('-');
  if (places == 0) {
    buf.append(digits);
  } else if (digits.size() > places) {
    buf.append(digits.substr(0, digits.size() - places)).push_back('.');
    buf.append(digits.substr(digits.size() - places));
  } else {
    buf.append("0.").append(places - digits.size(), '0').append(digits);
  }
  double d = 0.0;
  const char* last = buf.data() + buf.size();
  auto [ptr, err] = std::from_chars(buf.data(), last, d);
  if (err != std::errc() || ptr != last || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool is_set(const bj::value* v) noexcept {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return v->get_bool();
    case bj::kind::int64: return v->get_int64() != 0;
    case bj::kind::uint64: return v->get_uint64() != 0;
    case bj::kind::double_: return v->get_double() != 0.0;  // NaN too, and so integers beyond 64 bits
    case bj::kind::string: return !v->get_string().empty();
    case bj::kind::array: return !v->get_array().empty();
    case bj::kind::object: return !v->get_object().empty();
  }
  return false;
}

const bj::value* get(const bj::value& obj, std::string_view key) noexcept {
  if (!obj.is_object()) return nullptr;
  return obj.get_object().if_contains(key);
}

std::string text_form(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "None";
    case bj::kind::bool_: return v.get_bool() ? "True" : "False";
    case bj::kind::int64: return std::to_string(v.get_int64());
    case bj::kind::uint64: return std::to_string(v.get_uint64());
    case bj::kind::double_: {
      if (auto digits = big_integer(v)) return std::string(*digits);
      return numbers::float_repr(v.get_double());
    }
    case bj::kind::string: return std::string(v.get_string());
    case bj::kind::array:
    case bj::kind::object: return dump_compact(v);
  }
  return {};
}

std::string dump_compact(const bj::value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string dump_compact(const bj::object& o) { return dump_compact(bj::value(o)); }

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

void Writer::close(char bracket) {
  const std::size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0 && layout_ == Layout::indented) newline();
  scalar(std::string_view(&bracket, 1));
}

void Writer::element() {
  std::size_t& n = counts_.back();
  const bool after = n++ > 0;
  if (layout_ != Layout::indented) {
    if (after) put(layout_ == Layout::one_line ? std::string_view(", ") : std::string_view(","));
    return;
  }
  if (after) put(',');
  newline();
}

void Writer::key(std::string_view k) {
  element();
  append_quoted(*this, k);
  put(layout_ == Layout::compact ? std::string_view(":") : std::string_view(": "));
}

void Writer::plain_key(std::string_view k) {
  // The line end, the indentation, the key and ": " in one step: the most
  // frequent step of writing records.
  const std::size_t indent = step_ * (base_ + counts_.size());
  if (layout_ == Layout::indented && indent + k.size() + 6 <= 256) {
    if (BUFFER - used_ < indent + k.size() + 6) flush();
    char* w = buf_.data() + used_;
    if (counts_.back()++ > 0) *w++ = ',';
    *w++ = '\n';
    w = std::fill_n(w, indent, ' ');
    *w++ = '"';
    w = std::copy(k.begin(), k.end(), w);
    for (const char c : {'"', ':', ' '}) *w++ = c;
    used_ = static_cast<std::size_t>(w - buf_.data());
    return;
  }
  element();
  put('"');
  put(k);
  put(layout_ == Layout::compact ? std::string_view("\":") : std::string_view("\": "));
}

void Writer::string(std::string_view s) {
  append_quoted(*this, s);
  if (counts_.empty()) flush();
}

void Writer::integer(long long n) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  scalar(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void Writer::number(double x) { scalar(numbers::float_json(x)); }

void Writer::newline() {
  put('\n');
  for (std::size_t left = step_ * (base_ + counts_.size()); left > 0;) {
    static constexpr std::string_view SPACES = "                                ";
    const std::size_t n = std::min(left, SPACES.size());
    put(SPACES.substr(0, n));
    left -= n;
  }
}

}  // namespace quorvant::platform::json
