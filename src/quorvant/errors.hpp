// The host's error kinds: TypeError for a value of the wrong kind at a
// run-time-typed boundary (JSON page data, JSON input of the tool), ValueError
// for a value of the right kind that cannot be used.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvant {

/// A value of the wrong kind. `what()` is "expected " followed by the kind in
/// the host's words ("str", "str or None", "int", "bool or None", "list",
/// "dict", "dict or None", "float"); `expected()` is the kind alone.
class TypeError : public std::invalid_argument {
 public:
  explicit TypeError(std::string_view expected_kind)
      : std::invalid_argument("expected " + std::string(expected_kind)),
        expected_(expected_kind) {}
  [[nodiscard]] const std::string& expected() const noexcept { return expected_; }

 private:
  std::string expected_;
};

/// A value of the right kind that cannot be used (for example a link whose
/// network location has an unmatched square bracket).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Raises the TypeError that names `expected_kind`.
[[noreturn]] inline void raise_type_error(std::string_view expected_kind) {
  throw TypeError(expected_kind);
}

}  // namespace quorvant
