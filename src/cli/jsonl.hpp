// The JSON-lines contract shared by every subcommand: one JSON object per input
// line, one JSON result per output line, and a failed line reported as
// {"error": {"type": ..., "message": ...}} without stopping the run.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace quorvant::cli {

/// Handles one input object and returns the JSON text of its result.
using LineHandler = std::function<std::string(const boost::json::object&)>;

/// Runs `handle` on every non-blank line of `in`, writing one line to `out`
/// per input line. A line that is not JSON gives a "JSONError" line, one that
/// is not an object or holds a value of the wrong kind a "TypeError" line, a
/// ValueError a "ValueError" line. Returns 1 when any line failed, else 0.
int run_jsonl(std::istream& in, std::ostream& out, const LineHandler& handle);

/// The error line for an exception kind and message.
[[nodiscard]] std::string error_line(std::string_view type, std::string_view message);

// Field readers that check kinds as the host does (TypeError names the kind).
/// Text or null/missing ("str or None").
[[nodiscard]] std::optional<std::string> opt_str(const boost::json::object& o, std::string_view key);
/// Text; `fallback` when missing ("str"). Null is a TypeError.
[[nodiscard]] std::string str_or(const boost::json::object& o, std::string_view key, std::string_view fallback);
/// Text, required ("str"); missing or null is a TypeError.
[[nodiscard]] std::string req_str(const boost::json::object& o, std::string_view key);
/// true, false or null/missing ("bool or None").
[[nodiscard]] std::optional<bool> opt_bool(const boost::json::object& o, std::string_view key);
/// Integer (not a boolean); `fallback` when missing ("int").
[[nodiscard]] long long int_or(const boost::json::object& o, std::string_view key, long long fallback);
/// Integer or null/missing ("int or None").
[[nodiscard]] std::optional<long long> opt_int(const boost::json::object& o, std::string_view key);

/// The arguments when there are any, else the lines of `in` (without the line
/// end; a final CR is dropped too).
[[nodiscard]] std::vector<std::string> args_or_lines(const std::vector<std::string>& args, std::istream& in);

/// The JSON string literal of `s` (non-ASCII written as is).
[[nodiscard]] std::string json_string(std::string_view s);

}  // namespace quorvant::cli
