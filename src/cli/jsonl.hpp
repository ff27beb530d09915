// The input forms shared by every subcommand: one JSON object per input line
// answered by one JSON result per output line (a failed line reported as
// {"error": {"type": ..., "message": ..., "field": ...}} without stopping the
// run), plain lines answered line for line, and the field readers that check
// kinds as the host does.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "quorvant/errors.hpp"

namespace quorvant::cli {

/// A TypeError about one field of an input object; `field()` is its dotted
/// path ("initial_price.amount"). what() stays the kind words alone.
class FieldTypeError : public TypeError {
 public:
  FieldTypeError(std::string_view expected_kind, std::string field)
      : TypeError(expected_kind), field_(std::move(field)) {}
  [[nodiscard]] const std::string& field() const noexcept { return field_; }

 private:
  std::string field_;
};

/// Runs `read` and prefixes the field path of a FieldTypeError it raises with
/// `prefix` (a TypeError without a field gets `prefix` as its field).
template <class F>
auto within(std::string_view prefix, F read) {
  try {
    return read();
  } catch (const FieldTypeError& e) {
    throw FieldTypeError(e.expected(), std::string(prefix) + "." + e.field());
  } catch (const TypeError& e) {
    throw FieldTypeError(e.expected(), std::string(prefix));
  }
}

/// Handles one input object and returns the JSON text of its result.
using LineHandler = std::function<std::string(const boost::json::object&)>;

/// Runs `handle` on every non-blank line of `in`, writing one line to `out`
/// per input line. A line that is not JSON gives a "JSONError" line (where and
/// why, see json_error), one that is not an object or holds a value of the
/// wrong kind a "TypeError" line (with "field" when one field is at fault), a
/// ValueError a "ValueError" line. Returns 1 when any line failed, else 0.
int run_jsonl(std::istream& in, std::ostream& out, const LineHandler& handle);

/// Answers one plain input line (or argument) with one output line (without
/// its line end).
using PlainHandler = std::function<std::string(const std::string&)>;

/// Answers each of `args`, or, when there are none or only "-", each line of
/// `in` as it arrives (a final CR dropped): line N of the input gives line N
/// of the output. An input whose handler throws TypeError or ValueError gives
/// an empty line, and "quorvant-commerce: <command>: <input>: <message>" on
/// standard error. Returns 1 when any input failed, else 0.
int run_plain(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::string_view command,
              const PlainHandler& handle);

/// The error line for an exception kind and message, and the field at fault
/// when there is one.
[[nodiscard]] std::string error_line(std::string_view type, std::string_view message, std::string_view field = {});

/// Where and why `text` is not a JSON text that can be read: "line L, column
/// C: <reason>" (lines counted from `first_line`, columns in characters from
/// 1). A byte-order mark, invalid UTF-8, a syntax error, an early end and
/// text after the value are told apart; NaN, Infinity and lone surrogate
/// escapes are read as the host reads them, so they are not the error.
[[nodiscard]] std::string json_error(std::string_view text, std::size_t first_line = 1);

// Field readers that check kinds as the host does (FieldTypeError names the
// kind and the key).
/// Text or null/missing ("str or None").
[[nodiscard]] std::optional<std::string> opt_str(const boost::json::object& o, std::string_view key);
/// Text; `fallback` when missing ("str"). Null is a TypeError.
[[nodiscard]] std::string str_or(const boost::json::object& o, std::string_view key, std::string_view fallback);
/// Text, required ("str"); missing or null is a TypeError.
[[nodiscard]] std::string req_str(const boost::json::object& o, std::string_view key);
/// true, false or null/missing ("bool or None").
[[nodiscard]] std::optional<bool> opt_bool(const boost::json::object& o, std::string_view key);
/// Integer, true as 1 and false as 0 (the host's booleans are integers);
/// `fallback` when missing ("int").
[[nodiscard]] long long int_or(const boost::json::object& o, std::string_view key, long long fallback);
/// Integer (true as 1, false as 0) or null/missing ("int or None").
[[nodiscard]] std::optional<long long> opt_int(const boost::json::object& o, std::string_view key);

/// The arguments when there are any, else the lines of `in` (without the line
/// end; a final CR is dropped too).
[[nodiscard]] std::vector<std::string> args_or_lines(const std::vector<std::string>& args, std::istream& in);

/// `json_text` re-written compactly (no spaces; keys, numbers and text kept):
/// the tool's JSON on standard output is compact.
[[nodiscard]] std::string compact_json(std::string_view json_text);

/// The JSON string literal of `s` (non-ASCII written as is).
[[nodiscard]] std::string json_string(std::string_view s);

/// The integer that `text` spells (optional sign, digits, single underscores
/// between digits, surrounding blanks), saturated at the range of long long
/// as the host's unbounded integers would compare; nullopt when `text` is
/// not an integer.
[[nodiscard]] std::optional<long long> saturating_integer(std::string_view text);

}  // namespace quorvant::cli
