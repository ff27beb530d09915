/*
 * Runs a handler over input lines or arguments, writes its answers, and turns thrown errors into
 * output and an exit status. run_jsonl parses each line first; only when that fails does
 * json_error go over the text again, with Boost's parser on a masked copy, to find where and why.
 * A FieldTypeError from the field readers inside a handler travels up to run_jsonl, which names
 * the field in the error line. run_plain skips the JSON step and reports errors through
 * status_line. Both take their lines from next_line, which also decides when output is flushed.
 */
#include "jsonl.hpp"

#include <climits>
#include <istream>
#include <ostream>

#include <boost/json/stream_parser.hpp>

#include "process.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/utf8.hpp"

namespace quorvant::cli {

namespace json = boost::json;

namespace {

// Reads the next line of `in` into `line` (a final CR dropped). Before
// waiting for input, answers so far are flushed: a reader waiting for each
// answer (a terminal, a driving process) gets it at once, while a batch
// already buffered is written in blocks.
bool next_line(std::istream& in, std::ostream& out, std::string& line) {
  if (in.rdbuf()->in_avail() <= 0) out.flush();
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Offset of the first byte of `s` that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 marks a malformed or cut-off sequence; otherwise i jumps to the next lead
    // byte. For the bytes 'a', 0xFF the result is 1.
    const std::size_t len = platform::text::utf8_sequence_at(p, s.size(), i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string position(std::string_view text, std::size_t offset, std::size_t first_line) {
  std::size_t line = first_line;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if (!platform::text::is_utf8_continuation(c)) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// `text` with NaN, Infinity and -Infinity outside strings written as numbers of
// the same length, and lone surrogate escapes as \uFFFD.
std::string mask_host_extensions(std::string_view text) {
  std::string out(text);
  // Gives -1 when fewer than four characters are left or one is not a hex digit. As -1 lies in
  // neither surrogate range, a malformed escape is left as it is for the parser to report.
  const auto hex4 = [&out](std::size_t at) -> int {
    if (at + 4 > out.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = out[k];
      const int d = platform::ascii::hex_value(c);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < out.size()) {
        if (out[i + 1] == 'u') {
          const int unit = hex4(i + 2);
          const bool high = unit >= 0xD800 && unit <= 0xDBFF;
          const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
          const bool paired = high && i + 7 < out.size() && out[i + 6] == '\\' && out[i + 7] == 'u' &&
                              hex4(i + 8) >= 0xDC00 && hex4(i + 8) <= 0xDFFF;
          if ((high && !paired) || low) out.replace(i + 2, 4, "FFFD");
          // Together with the loop's own ++i this skips 12 characters for a pair or 6 for a single
          // escape.
          i += paired ? 11 : 5;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    for (const auto& [literal, number] : {std::pair{std::string_view("-Infinity"), "-0.000000"},
                                          std::pair{std::string_view("Infinity"), "0.000000"},
                                          std::pair{std::string_view("NaN"), "0.0"}}) {
      if (std::string_view(out).substr(i).starts_with(literal)) {
        out.replace(i, literal.size(), number);
        i += literal.size() - 1;
        break;
      }
    }
  }
  return out;
}

}  // namespace

// Meant for text that platform::json::parse has refused: readable JSON would fall through to the
// last return and be given that reason. The order matters, as a byte-order mark is valid UTF-8 and
// would otherwise surface as a plain syntax error.
std::string json_error(std::string_view text, std::size_t first_line) {
  const auto at = [&](std::size_t offset, std::string_view reason) {
    return position(text, offset, first_line) + ": " + std::string(reason);
  };
  if (text.starts_with("\xEF\xBB\xBF")) return at(0, "byte-order mark (U+FEFF) before the JSON text");
  if (const auto bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(text[bad]);
    // The two halves of the byte index the digit table: 0xC3 gives 12 and 3, printed as C3.
    return at(bad, std::string("invalid UTF-8 (byte 0x") + HEX[b >> 4] + HEX[b & 15] + ")");
  }
  // Boost.JSON refuses what the host's reader takes (NaN and Infinity, lone
  // surrogate escapes): mask those, keeping every offset, so that the error
  // found is the one the reader met.
  const std::string masked = mask_host_extensions(text);
  json::parse_options options;
  // Boost's default depth limit is 32, which would report deeper text as an error at a place the
  // reader had accepted.
  options.max_depth = platform::json::MAX_DEPTH;
  json::stream_parser parser({}, options);
  json::error_code ec;
  // write_some stops after the first complete value instead of failing on what follows, so used
  // marks where the search for trailing text begins.
  const std::size_t used = parser.write_some(masked.data(), masked.size(), ec);
  // A top-level number such as 12 is not complete until finish, because more digits could still
  // come. For a text cut short, finish is what reports incomplete.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    if (ec == json::error::incomplete) return at(text.size(), "the JSON text ends too early");
    return at(used, ec.message());
  }
  if (const auto more = text.find_first_not_of(" \t\r\n", used); more != std::string_view::npos) {
    return at(more, "text after the JSON value");
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return at(text.size(), "no JSON text");
  return at(0, "a value the reader cannot hold (an integer of more than 4300 digits, or nesting deeper than "
               "1000 levels)");
}

std::string error_line(std::string_view type, std::string_view message, std::string_view field) {
  json::object inner;
  inner["type"] = type;
  inner["message"] = message;
  if (!field.empty()) inner["field"] = field;
  json::object outer;
  outer["error"] = std::move(inner);
  return platform::json::dump_compact(outer);
}

int run_jsonl(std::istream& in, std::ostream& out, const LineHandler& handle) {
  int status = exit_status::SUCCESS;
  std::string line;
  // Blank lines are counted too, so the number in an error matches the line of the input. They get
  // no output line, however, so output lines match only the non-blank input lines.
  for (std::size_t number = 1; next_line(in, out, line); ++number) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto value = platform::json::parse(line);
    if (!value) {
      out << error_line("JSONError", json_error(line, number)) << '\n';
      status = exit_status::FAILURE;
      continue;
    }
    // The handler returns its whole text before anything is written, so a throw leaves no partial
    // result ahead of the error line. FieldTypeError derives from TypeError and has to be caught
    // first, or the field name would be lost. Exceptions outside these kinds end the run.
    try {
      if (!value->is_object()) raise_type_error("dict");
      out << handle(value->get_object()) << '\n';
    } catch (const FieldTypeError& e) {
      out << error_line("TypeError", e.what(), e.field()) << '\n';
      status = exit_status::FAILURE;
    } catch (const TypeError& e) {
      out << error_line("TypeError", e.what()) << '\n';
      status = exit_status::FAILURE;
    } catch (const ValueError& e) {
      out << error_line("ValueError", e.what()) << '\n';
      status = exit_status::FAILURE;
    }
  }
  out.flush();
  return status;
}

int run_plain(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::string_view command,
              const PlainHandler& handle) {
  int status = exit_status::SUCCESS;
  const auto answer = [&](const std::string& input) {
    try {
      out << handle(input) << '\n';
    } catch (const TypeError& e) {
      // The empty line holds the failed input's place, so later answers stay on the same line
      // numbers as their inputs.
      out << '\n';
      status_line(command, input + ": TypeError: " + e.what());
      status = exit_status::FAILURE;
    } catch (const ValueError& e) {
      out << '\n';
      status_line(command, input + ": " + e.what());
      status = exit_status::FAILURE;
    }
  };
  // Only a lone - means standard input; beside other arguments it is handed to the handler as an
  // ordinary input.
  if (!args.empty() && !(args.size() == 1 && args[0] == "-")) {
    for (const auto& a : args) answer(a);
  } else {
    std::string line;
    while (next_line(in, out, line)) answer(line);
  }
  out.flush();
  return status;
}

namespace {

// Being noreturn, it lets the readers use the value straight after their check without an else
// branch.
[[noreturn]] void raise_field(std::string_view kind, std::string_view key) {
  throw FieldTypeError(kind, std::string(key));
}

// Integers beyond the range of long long keep their side of it: the host
// computes with them exactly, and every use here saturates well inside it.
// true and false are 1 and 0, as the host's booleans are integers.
std::optional<long long> as_int(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // The comparison comes before the cast, so 9223372036854775808 becomes INT64_MAX instead of
    // wrapping to a negative number.
    return v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<long long>(v.get_uint64())
                                                                    : INT64_MAX;
  }
  if (v.is_bool()) return v.get_bool() ? 1 : 0;
  // An integer too long for 64 bits arrives as digits, and its sign alone picks the end of the
  // range. A value of no accepted kind gives nullopt, which the callers turn into a
  // FieldTypeError.
  if (auto digits = platform::json::big_integer(v)) return digits->front() == '-' ? INT64_MIN : INT64_MAX;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> opt_str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) raise_field("str or None", key);
  return std::string(it->value().get_string());
}

std::string str_or(const json::object& o, std::string_view key, std::string_view fallback) {
  auto it = o.find(key);
  if (it == o.end()) return std::string(fallback);
  if (!it->value().is_string()) raise_field("str", key);
  return std::string(it->value().get_string());
}

std::string req_str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) raise_field("str", key);
  return std::string(it->value().get_string());
}

std::optional<bool> opt_bool(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_bool()) raise_field("bool or None", key);
  return it->value().get_bool();
}

long long int_or(const json::object& o, std::string_view key, long long fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  // The fallback covers only a missing key: a null reaches as_int, gives nullopt and raises,
  // whereas opt_int accepts it.
  auto v = as_int(it->value());
  if (!v) raise_field("int", key);
  return *v;
}

std::optional<long long> opt_int(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  auto v = as_int(it->value());
  if (!v) raise_field("int or None", key);
  return v;
}

// Unlike run_plain, this reads the input to its end before returning, so nothing can be answered
// while lines still arrive. Blank lines are kept as empty strings.
std::vector<std::string> args_or_lines(const std::vector<std::string>& args, std::istream& in) {
  if (!args.empty() && !(args.size() == 1 && args[0] == "-")) return args;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string compact_json(std::string_view json_text) {
  const auto value = platform::json::parse(json_text);
  // Text that does not parse is returned unchanged, not reported.
  return value ? platform::json::dump_compact(*value) : std::string(json_text);
}

std::string json_string(std::string_view s) { return platform::json::quote(s); }

std::optional<long long> saturating_integer(std::string_view text) {
  text = platform::ascii::strip_c_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Checked after the sign is removed, so a lone "+" and "-_5" are refused as well as "5_".
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  // The magnitude, saturated one past LLONG_MAX so that LLONG_MIN stays exact.
  constexpr unsigned long long LIMIT = static_cast<unsigned long long>(LLONG_MAX) + 1;
  unsigned long long magnitude = 0;
  char previous = 0;
  for (const char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (platform::ascii::is_digit(c)) {
      const auto digit = static_cast<unsigned long long>(c - '0');
      // The test runs before the multiplication, so the product cannot overflow. With
      // 922337203685477580 so far, a digit 8 gives exactly LIMIT, while a 9 exceeds the bound
      // 922337203685477579 and is set to LIMIT. Once there the value stays, but the loop goes on,
      // so a bad character after many digits still gives nullopt.
      magnitude = magnitude > (LIMIT - digit) / 10 ? LIMIT : magnitude * 10 + digit;
    } else {
      return std::nullopt;
    }
    // Remembering the last character is what refuses "1__0" while "1_000" gives 1000.
    previous = c;
  }
  // LIMIT itself does not fit in long long, so LLONG_MIN is returned directly instead of by
  // negation. The same magnitude without a minus sign is one too large and becomes LLONG_MAX.
  if (negative) return magnitude >= LIMIT ? LLONG_MIN : -static_cast<long long>(magnitude);
  return magnitude >= LIMIT ? LLONG_MAX : static_cast<long long>(magnitude);
}

}  // namespace quorvant::cli
