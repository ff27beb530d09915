// Test texts shown in failure messages with every byte outside printable
// ASCII (and the backslash) written as \xNN, so invalid UTF-8 stays readable.
#pragma once

#include <string>
#include <string_view>

namespace quorvant::testing {

inline std::string escaped(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace quorvant::testing
