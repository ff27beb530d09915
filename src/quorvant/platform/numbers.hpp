// Number texts with the host's semantics: shortest round-trip float text,
// fixed two-decimal text, rounding to two places, and reading decimal numbers.
// Locale-independent and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvant::platform::numbers {

/// Python's repr of a float: shortest digits that read back; positional with
/// at least one fractional digit for 1e-4 <= |x| < 1e16 ("20.0", "19.99"),
/// else exponent form with at least two exponent digits ("1e+16", "1e-05");
/// "inf", "-inf", "nan".
[[nodiscard]] std::string float_repr(double x);

/// As float_repr, but JSON spelling for non-finite values ("Infinity",
/// "-Infinity", "NaN"), as Python's json.dumps writes them.
[[nodiscard]] std::string float_json(double x);

/// Python's round(x, 2): correct on the exact binary value, exact halves to
/// even (0.125 gives 0.12, 2.675 gives 2.67). Non-finite values unchanged.
[[nodiscard]] double round2(double x) noexcept;

/// Python's "%.2f" % x, correctly rounded ("19.50", "2.67").
[[nodiscard]] std::string fixed2(double x);

/// Reads `s` as a decimal number when it matches [0-9]+(\.[0-9]+)? after
/// mapping non-ASCII decimal digits (Unicode Nd) to ASCII; an overflow gives
/// infinity, as the host does. nullopt for anything else.
[[nodiscard]] std::optional<double> read_decimal(std::string_view s);

}  // namespace quorvant::platform::numbers
