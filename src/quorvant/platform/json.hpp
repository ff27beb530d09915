// JSON with the host's reader semantics on Boost.JSON: reading (document key
// order, correctly rounded numbers, depth limit), the "set" test and the text
// form of values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quorvant::platform::json {

/// Deepest nesting that reading accepts, like the host's reader; deeper text
/// is rejected as invalid.
inline constexpr std::size_t MAX_DEPTH = 1000;

/// Reads one JSON text (surrounding JSON whitespace allowed), or nullopt when
/// the host's reader would raise: invalid JSON, nesting deeper than
/// MAX_DEPTH, and what Boost.JSON cannot hold (NaN/Infinity literals,
/// integers beyond 64 bits, exponents beyond 32 bits, lone surrogate
/// escapes). Numbers read like the host's: floats correctly rounded, 1e400 as
/// infinity. Invalid UTF-8 is rejected (repair page text first). Pure and
/// thread-safe.
[[nodiscard]] std::optional<boost::json::value> parse(std::string_view text);

/// "set": not missing (nullptr), null, false, zero, "", [] or {}.
[[nodiscard]] bool is_set(const boost::json::value* v) noexcept;

/// Value of `key` in `obj`, or nullptr when `obj` is not an object or lacks it.
[[nodiscard]] const boost::json::value* get(const boost::json::value& obj, std::string_view key) noexcept;

/// Text form: text unchanged; integers as digits; floats as float_repr; true
/// and false as "True" and "False"; null as "None"; arrays and objects as
/// compact JSON (no spaces, keys in document order, non-ASCII as is).
[[nodiscard]] std::string text_form(const boost::json::value& v);

/// Compact JSON rendering (as used by text_form for arrays and objects).
[[nodiscard]] std::string dump_compact(const boost::json::value& v);

/// JSON string literal of `s` as Python's json.dumps(ensure_ascii=False)
/// writes it (quotes, backslash and control characters escaped).
[[nodiscard]] std::string quote(std::string_view s);

}  // namespace quorvant::platform::json
