// JSON with the host's reader semantics on Boost.JSON: reading (document key
// order, correctly rounded numbers, depth limit), the "set" test and the text
// form of values; and the one JSON writer, in the host's layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>

namespace quorvant::platform::json {

/// Deepest nesting that reading accepts, like the host's reader; deeper text
/// is rejected as invalid.
inline constexpr std::size_t MAX_DEPTH = 1000;

/// Most digits of an integer that reading accepts, the host's limit for
/// turning text into an integer; a longer one makes the text invalid.
inline constexpr std::size_t MAX_INTEGER_DIGITS = 4300;

/// Reads one JSON text (surrounding JSON whitespace allowed), or nullopt when
/// the host's reader would raise: invalid JSON, nesting deeper than
/// MAX_DEPTH, an integer of more than MAX_INTEGER_DIGITS digits. Read as the
/// host reads them: floats correctly rounded, 1e400 as infinity, NaN,
/// Infinity and -Infinity as floats, a surrogate escape without its partner
/// as U+FFFD, and integers beyond 64 bits exactly: such an integer is a
/// double NaN tagged for big_integer, which text_form, dump_compact, is_set
/// and as_float read as the integer. Invalid UTF-8 is rejected (repair page
/// text first). Pure and thread-safe.
[[nodiscard]] std::optional<boost::json::value> parse(std::string_view text);

/// What read_events() hands out, in document order. Each call returns false
/// to stop the reading. Texts (keys and strings) are decoded, valid until the
/// call returns; a number is its text as written ("NaN", "Infinity" and
/// "-Infinity" included). A key repeated in one object is handed out each
/// time (parse() keeps its last value at its first place).
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual bool begin_object() = 0;
  virtual bool end_object() = 0;
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;
  virtual bool key(std::string_view k) = 0;
  virtual bool string(std::string_view s) = 0;
  virtual bool number(std::string_view text) = 0;
  virtual bool boolean(bool b) = 0;
  virtual bool null() = 0;
};

/// Reads `text` as parse() does, handing its values to `handler` instead of
/// building them. Returns true iff the whole text was read and the handler
/// never stopped; parse() then reads the text too, with the same values.
/// False says nothing more: the caller reads the text with parse() for the
/// exact outcome (parse() may take a text this reading stops at). Pure apart
/// from the handler.
[[nodiscard]] bool read_events(std::string_view text, EventHandler& handler);

/// The digits (with a leading "-" when negative) of an integer beyond 64 bits
/// read by parse(), or nullopt for every other value.
[[nodiscard]] std::optional<std::string_view> big_integer(const boost::json::value& v) noexcept;

/// The value as the host's float() gives it for a bool or a number (integers
/// correctly rounded), or nullopt: other kinds, and an integer too large for
/// a double (where the host raises an overflow error).
[[nodiscard]] std::optional<double> as_float(const boost::json::value& v);

/// The integer written by `digits` ("-"? [0-9]+) divided by 10^places,
/// correctly rounded as the host's true division; nullopt when the quotient
/// is too large for a double.
[[nodiscard]] std::optional<double> scaled_integer(std::string_view digits, unsigned places);

/// "set": not missing (nullptr), null, false, zero, "", [] or {}.
[[nodiscard]] bool is_set(const boost::json::value* v) noexcept;

/// Value of `key` in `obj`, or nullptr when `obj` is not an object or lacks it.
[[nodiscard]] const boost::json::value* get(const boost::json::value& obj, std::string_view key) noexcept;

/// Text form: text unchanged; integers (of any size) as digits; floats as float_repr; true
/// and false as "True" and "False"; null as "None"; arrays and objects as
/// compact JSON (no spaces, keys in document order, non-ASCII as is).
[[nodiscard]] std::string text_form(const boost::json::value& v);

/// Compact JSON rendering (as used by text_form for arrays and objects).
[[nodiscard]] std::string dump_compact(const boost::json::value& v);
[[nodiscard]] std::string dump_compact(const boost::json::object& o);

/// Offset of the first byte at or after `from` that ends a run of plain
/// string text in JSON ('"', '\\' or a control character), or s.size();
/// 16 bytes a step. Pure.
[[nodiscard]] std::size_t string_stop(std::string_view s, std::size_t from) noexcept;

/// JSON string literal of `s` as Python's json.dumps(ensure_ascii=False)
/// writes it (quotes, backslash and control characters escaped).
[[nodiscard]] std::string quote(std::string_view s);

/// The one JSON writer: appends JSON text to a string in a layout of Python's
/// json.dumps(ensure_ascii=False). The caller opens and closes containers and
/// starts each member with key() in an object, each element with element()
/// in an array, then writes its value. The text reaches the string once the
/// outermost value is complete (and when the writer is destroyed): it is
/// gathered in the writer meanwhile, so that each step is a few stores.
/// Not copyable; not thread-safe (one writer, one string).
class Writer {
 public:
  enum class Layout {
    compact,   ///< separators "," and ":" (the text form of arrays and objects)
    one_line,  ///< ", " and ": " (json.dumps without an indent)
    indented,  ///< each element on its own line, "," at line ends, ": " after keys
  };
  /// `indent`: spaces a level (indented layout); `depth`: the nesting level
  /// the first container starts at.
  Writer(std::string& out, Layout layout, std::size_t indent = 0, std::size_t depth = 0)
      : out_(out),
        layout_(layout),
        step_(indent),
        base_(depth) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { flush(); }
  /// json.dumps's layout for `indent`: one line without one, else indented
  /// (a negative indent as zero).
  static Writer dumps(std::string& out, std::optional<int> indent, std::size_t depth = 0) {
    return indent ? Writer(out, Layout::indented, static_cast<std::size_t>(*indent < 0 ? 0 : *indent), depth)
                  : Writer(out, Layout::one_line, 0, depth);
  }

  /// Opens an object ('{') or an array ('[').
  void open(char bracket) {
    put(bracket);
    counts_.push_back(0);
  }
  /// Closes the innermost container with '}' or ']'; an empty one stays "{}" or "[]".
  void close(char bracket);
  /// Starts the next member of the innermost object with its key.
  void key(std::string_view k);
  /// As key(), for a key of plain text (no quote, backslash or control
  /// character, such as a record's own field names): written as it is,
  /// without the scan for characters to escape.
  void plain_key(std::string_view k);
  /// Starts the next element of the innermost array.
  void element();

  void string(std::string_view s);
  void integer(long long n);
  /// A float as numbers::float_json writes it.
  void number(double x);
  void null() { scalar("null"); }
  void boolean(bool b) { scalar(b ? "true" : "false"); }
  /// JSON text written as it is.
  void raw(std::string_view json) { scalar(json); }

  /// Appends `s` (or `c`) to the text gathered. Public for the writer's own
  /// string escaping; a caller writes values through the calls above.
  void append(const char* s, std::size_t n) {
    if (n > BUFFER - used_) {
      flush();
      if (n > BUFFER) {
        out_.append(s, n);
        return;
      }
    }
    std::memcpy(buf_.data() + used_, s, n);
    used_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push_back(char c) {
    if (used_ == BUFFER) flush();
    buf_[used_++] = c;
  }

 private:
  static constexpr std::size_t BUFFER = 4096;

  void put(char c) { push_back(c); }
  void put(std::string_view s) { append(s.data(), s.size()); }
  // A scalar: once it is the whole document, the text goes out.
  void scalar(std::string_view s) {
    put(s);
    if (counts_.empty()) flush();
  }
  void flush() {
    out_.append(buf_.data(), used_);
    used_ = 0;
  }
  void newline();

  std::string& out_;
  std::array<char, BUFFER> buf_;
  std::size_t used_ = 0;
  Layout layout_;
  std::size_t step_;
  std::size_t base_;
  boost::container::small_vector<std::size_t, 16> counts_;  // elements written so far, per open container
};

}  // namespace quorvant::platform::json
