// JSON reading with the host reader's semantics, on Boost.JSON's basic_parser:
// the handler builds the values itself so that every floating-point number is
// read from its own text (correctly rounded) and integers that do not fit in 64
// bits are rejected instead of silently turning into doubles.
#include "quorvant/platform/json.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>

#include "quorvant/platform/numbers.hpp"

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
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') seen_significant = true;
    if (seen_significant) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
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
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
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
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (mantissa != 0 || text[i] != '0') ++digits;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (digits > 15) return false;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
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
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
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

// Builds values on Boost.JSON's value_stack, as its own parser does, but reads
// every floating-point number from its text.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Parsed documents are read, never edited, and dropped whole: a monotonic
  // arena (shared by the document's values) saves an allocation per value.
  Builder() { stack_.reset(bj::make_shared_resource<bj::monotonic_resource>()); }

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
    if (text.find_first_of(".eE") == std::string_view::npos) {
      // An integer beyond 64 bits: the host holds it exactly, we cannot.
      ec = bj::error::exponent_overflow;
      return false;
    }
    double d = 0.0;
    if (fast_double(text, d)) {
      number_.clear();
      stack_.push_double(d);
      return true;
    }
    const char* last = text.data() + text.size();
    auto [ptr, err] = std::from_chars(text.data(), last, d);
    if (err == std::errc::result_out_of_range) {
      d = out_of_range_value(text);
    } else if (err != std::errc() || ptr != last) {
      ec = bj::error::syntax;
      return false;
    }
    number_.clear();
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

  [[nodiscard]] bj::value take() { return stack_.release(); }

 private:
  bj::value_stack stack_;
  std::string number_;
};

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
  auto scalar = [&out](const bj::value& v) {
    switch (v.kind()) {
      case bj::kind::null: out.append("null"); break;
      case bj::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
      case bj::kind::int64: out.append(std::to_string(v.get_int64())); break;
      case bj::kind::uint64: out.append(std::to_string(v.get_uint64())); break;
      case bj::kind::double_: out.append(numbers::float_json(v.get_double())); break;
      case bj::kind::string: append_quoted(out, v.get_string()); break;
      default: break;
    }
  };
  std::vector<Frame> stack;
  auto enter = [&](const bj::value& v) {
    if (v.is_array()) {
      out.push_back('[');
      stack.push_back({&v, 0});
    } else if (v.is_object()) {
      out.push_back('{');
      stack.push_back({&v, 0});
    } else {
      scalar(v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.container->is_array()) {
      const auto& arr = f.container->get_array();
      if (f.index == arr.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.index > 0) out.push_back(',');
      const bj::value& child = arr[f.index++];
      enter(child);
    } else {
      const auto& obj = f.container->get_object();
      if (f.index == obj.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.index > 0) out.push_back(',');
      const auto& kv = *(obj.begin() + static_cast<std::ptrdiff_t>(f.index++));
      append_quoted(out, kv.key());
      out.push_back(':');
      enter(kv.value());
    }
  }
}

}  // namespace

std::optional<bj::value> parse(std::string_view text) {
  // The host's reader refuses a leading byte-order mark.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  bj::parse_options options;
  options.max_depth = MAX_DEPTH;
  bj::basic_parser<Builder> parser(options);
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!is_json_space(text[i])) return std::nullopt;
  }
  return parser.handler().take();
}

bool is_set(const bj::value* v) noexcept {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return v->get_bool();
    case bj::kind::int64: return v->get_int64() != 0;
    case bj::kind::uint64: return v->get_uint64() != 0;
    case bj::kind::double_: return v->get_double() != 0.0;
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
    case bj::kind::double_: return numbers::float_repr(v.get_double());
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

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

}  // namespace quorvant::platform::json
