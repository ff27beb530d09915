// PCRE2 wrapper. Patterns are written for the host's engine; before compiling,
// the text is rewritten where PCRE2 differs from it (whitespace class,
// dotless/dotted i under IGNORECASE, a few escapes PCRE2 spells otherwise).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "quorvant/platform/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "quorvant/errors.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/utf8.hpp"

namespace quorvant::platform {

namespace detail {
namespace {

// The host's whitespace (str.isspace) as class contents: 29 code points.
constexpr std::string_view WS_CLASS_BODY =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
// The letters the host treats as one under IGNORECASE: i, I, U+0130, U+0131.
constexpr std::string_view I_FAMILY_BODY = "iI\\x{130}\\x{131}";

[[nodiscard]] bool in_i_family(char32_t c) noexcept {
  return c == U'i' || c == U'I' || c == 0x130 || c == 0x131;
}

[[noreturn]] void bad_pattern(const char* what) { throw ValueError(std::string("invalid pattern: ") + what); }

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out += "\\x{";
  out.append(buf, res.ptr);
  out += '}';
}

// Translates the host's pattern syntax into PCRE2's. Only the constructs that
// differ are touched; everything else is copied byte for byte.
class Rewriter {
 public:
  Rewriter(std::string_view p, bool icase) : p_(p), icase_(icase) { out_.reserve(p.size() + 64); }

  std::string run() {
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == '\\') {
        escape_outside();
      } else if (c == '[') {
        char_class();
      } else if (c == '(') {
        open_group();
      } else if (c == ')') {
        ++i_;
        out_ += ')';
        if (!scopes_.empty()) {
          icase_ = scopes_.back();
          scopes_.pop_back();
        }
      } else {
        std::size_t from = i_;
        char32_t cp = next_code_point();
        literal(cp, p_.substr(from, i_ - from));
      }
    }
    return std::move(out_);
  }

 private:
  // Decodes one UTF-8 code point of the pattern (assumed valid) and advances.
  char32_t next_code_point() {
    if (i_ + text::utf8_decoded_length(static_cast<unsigned char>(p_[i_])) > p_.size()) bad_pattern("truncated UTF-8");
    return text::decode_utf8(p_, i_);
  }

  void literal(char32_t cp, std::string_view text) {
    if (icase_ && in_i_family(cp)) {
      out_ += '[';
      out_ += I_FAMILY_BODY;
      out_ += ']';
    } else {
      out_ += text;
    }
  }

  // Reads `n` hex digits exactly (for \uXXXX and \UXXXXXXXX).
  char32_t fixed_hex(std::size_t n) {
    if (i_ + n > p_.size()) bad_pattern("incomplete escape");
    char32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char h = p_[i_ + k];
      if (!ascii::is_hex_digit(h)) bad_pattern("incomplete escape");
      v = v * 16 + ascii::hex_value(h);
    }
    i_ += n;
    if (v > 0x10FFFF) bad_pattern("bad escape");
    return v;
  }

  // Copies `\X{...}` / `\X<...>` style escapes whole, so their insides
  // (property names, group names) are never treated as literals.
  bool copy_bracketed(char open, char close) {
    if (i_ < p_.size() && p_[i_] == open) {
      std::size_t endp = p_.find(close, i_);
      if (endp == std::string_view::npos) bad_pattern("missing closing bracket");
      out_ += p_.substr(i_, endp + 1 - i_);
      i_ = endp + 1;
      return true;
    }
    return false;
  }

  // Literal code point of an escape whose letter is at p_[i_-1], or -1 when
  // the escape is not a single literal character.
  long literal_escape(char e) {
    switch (e) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case 'f': return '\f';
      case 'v': return '\v';
      case 'a': return '\a';
      case 'u': return static_cast<long>(fixed_hex(4));
      case 'U': return static_cast<long>(fixed_hex(8));
      case 'x': {
        if (i_ < p_.size() && p_[i_] == '{') {
          std::size_t endp = p_.find('}', i_);
          if (endp == std::string_view::npos) bad_pattern("missing closing brace");
          long v = 0;
          for (std::size_t k = i_ + 1; k < endp; ++k) {
            if (!ascii::is_hex_digit(p_[k]) || v > 0x10FFFF) bad_pattern("bad escape");
            v = v * 16 + static_cast<long>(ascii::hex_value(p_[k]));
          }
          i_ = endp + 1;
          return v;
        }
        return static_cast<long>(fixed_hex(2));
      }
      default: return -1;
    }
  }

  void escape_outside() {
    ++i_;
    if (i_ >= p_.size()) bad_pattern("trailing backslash");
    char e = p_[i_++];
    switch (e) {
      case 's':
        out_ += '[';
        out_ += WS_CLASS_BODY;
        out_ += ']';
        return;
      case 'S':
        out_ += "[^";
        out_ += WS_CLASS_BODY;
        out_ += ']';
        return;
      case 'Z':
        out_ += "\\z";
        return;
      case 'p':
      case 'P':
      case 'N':
      case 'o':
        out_ += '\\';
        out_ += e;
        copy_bracketed('{', '}');
        return;
      case 'g':
      case 'k':
        out_ += '\\';
        out_ += e;
        if (!copy_bracketed('{', '}') && !copy_bracketed('<', '>')) copy_bracketed('\'', '\'');
        return;
      default:
        break;
    }
    long lit = literal_escape(e);
    if (lit >= 0) {
      auto cp = static_cast<char32_t>(lit);
      if (icase_ && in_i_family(cp)) {
        literal(cp, {});
      } else {
        append_hex_escape(out_, cp);
      }
      return;
    }
    // Anything else (\d, \w, \b, \A, back references, escaped punctuation or
    // a multi-byte character) means the same to PCRE2.
    out_ += '\\';
    --i_;
    std::size_t from = i_;
    next_code_point();
    out_ += p_.substr(from, i_ - from);
  }

  void open_group() {
    ++i_;
    out_ += '(';
    if (i_ < p_.size() && p_[i_] == '?') {
      std::size_t from = i_;
      ++i_;
      auto copy_to = [&](char close) {
        std::size_t endp = p_.find(close, i_);
        if (endp == std::string_view::npos) bad_pattern("unterminated group");
        i_ = endp + 1;
        out_ += p_.substr(from, i_ - from);
      };
      if (i_ < p_.size() && p_[i_] == 'P' && i_ + 1 < p_.size() && p_[i_ + 1] == '=') {
        copy_to(')');  // back reference by name: the group is complete
        return;
      }
      if (i_ < p_.size() && p_[i_] == '#') {
        copy_to(')');
        return;
      }
      if (i_ < p_.size() && p_[i_] == 'P' && i_ + 1 < p_.size() && p_[i_ + 1] == '<') {
        copy_to('>');
      } else if (i_ < p_.size() && p_[i_] == '<' && i_ + 1 < p_.size() && p_[i_ + 1] != '=' &&
                 p_[i_ + 1] != '!') {
        copy_to('>');
      } else if (i_ < p_.size() && p_[i_] == '\'') {
        ++i_;
        copy_to('\'');
      } else {
        // Inline flags: (?aiLmsux-imsx:...) or (?imsx) for the rest.
        std::size_t k = i_;
        bool on = true, set_i = false, clear_i = false;
        while (k < p_.size() && std::string_view("aiLmsux-").find(p_[k]) != std::string_view::npos) {
          if (p_[k] == '-') on = false;
          if (p_[k] == 'i') (on ? set_i : clear_i) = true;
          ++k;
        }
        if (k > i_ && k < p_.size() && (p_[k] == ':' || p_[k] == ')')) {
          out_ += p_.substr(from, k + 1 - from);
          i_ = k + 1;
          if (p_[k] == ')') {
            if (set_i) icase_ = true;
            if (clear_i) icase_ = false;
            return;
          }
          scopes_.push_back(icase_);
          if (set_i) icase_ = true;
          if (clear_i) icase_ = false;
          return;
        }
        out_ += '?';
      }
    }
    scopes_.push_back(icase_);
  }

  // One item of a class: a literal code point (returned) or a class escape
  // (written to `body`, returns -1). `\S` only sets `not_space`.
  long class_atom(std::string& body, bool& not_space) {
    char c = p_[i_];
    if (c == '\\') {
      ++i_;
      if (i_ >= p_.size()) bad_pattern("trailing backslash");
      char e = p_[i_++];
      switch (e) {
        case 's': body += WS_CLASS_BODY; return -1;
        case 'S': not_space = true; return -1;
        case 'd': case 'D': case 'w': case 'W':
          body += '\\';
          body += e;
          return -1;
        case 'p': case 'P': {
          body += '\\';
          body += e;
          std::swap(body, out_);
          copy_bracketed('{', '}');
          std::swap(body, out_);
          return -1;
        }
        case 'b': return '\b';
        default: break;
      }
      long lit = literal_escape(e);
      if (lit >= 0) return lit;
      if (e >= '0' && e <= '7') {  // octal, up to three digits
        long v = e - '0';
        for (int n = 0; n < 2 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++n) v = v * 8 + (p_[i_++] - '0');
        return v;
      }
      --i_;
      return static_cast<long>(next_code_point());
    }
    return static_cast<long>(next_code_point());
  }

  void char_class() {
    ++i_;
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    std::string body;
    bool holds_i = false, not_space = false;
    bool first = true;
    for (;;) {
      if (i_ >= p_.size()) bad_pattern("unterminated character set");
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      long lo = class_atom(body, not_space);
      if (lo < 0) continue;
      long hi = lo;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        bool dummy = false;
        std::string ignored;
        hi = class_atom(ignored, dummy);
        if (hi < 0 || hi < lo) bad_pattern("bad character range");
      }
      append_hex_escape(body, static_cast<char32_t>(lo));
      if (hi != lo) {
        body += '-';
        append_hex_escape(body, static_cast<char32_t>(hi));
      }
      for (char32_t f : {U'I', U'i', char32_t{0x130}, char32_t{0x131}}) {
        if (static_cast<long>(f) >= lo && static_cast<long>(f) <= hi) holds_i = true;
      }
    }
    if (icase_ && holds_i) body += I_FAMILY_BODY;
    const std::string ws = "[" + std::string(WS_CLASS_BODY) + "]";
    const std::string not_ws = "[^" + std::string(WS_CLASS_BODY) + "]";
    if (!not_space) {
      out_ += negated ? "[^" : "[";
      out_ += body;
      out_ += ']';
    } else if (body.empty()) {
      out_ += negated ? ws : not_ws;  // [\S] and [^\S]
    } else if (!negated) {
      out_ += "(?:[" + body + "]|" + not_ws + ")";  // a member or any non-space
    } else {
      out_ += "(?![" + body + "])" + ws;  // a space that is no member
    }
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool icase_;
  std::vector<bool> scopes_;
  std::string out_;
};

}  // namespace

// The PCRE2 form of a host pattern text: `\s`/`\S` spelt as the host's
// whitespace set, i/I/U+0130/U+0131 made one letter under `ignore_case`,
// `\uXXXX`, `\UXXXXXXXX` and `\Z` translated, class members written as
// `\x{..}`. Throws ValueError on malformed escapes or classes.
std::string rewrite_pattern(std::string_view pattern, bool ignore_case) {
  return Rewriter(pattern, ignore_case).run();
}

}  // namespace detail

namespace {

// Largest JIT stack a thread grows to; the default 32 KiB fails the price
// pattern on inputs of 10 KB and more.
constexpr std::size_t JIT_STACK_START = 64 * 1024;
constexpr std::size_t JIT_STACK_MAX = 8 * 1024 * 1024;

// Per-thread match state: one match-data block large enough for any pattern
// we accept, one JIT stack, and a match context that holds the match limit
// and hands that stack to the JIT directly. Created on a thread's first
// search; the raw pointer makes later look-ups a plain thread-local load.
struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_context* mctx = nullptr;
  ThreadMatchState()
      : data(pcre2_match_data_create(static_cast<uint32_t>(RegexMatch::MAX_GROUPS + 1), nullptr)),
        stack(pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr)),
        mctx(pcre2_match_context_create(nullptr)) {
    pcre2_set_match_limit(mctx, REGEX_MATCH_LIMIT);
    pcre2_jit_stack_assign(mctx, nullptr, stack);
  }
  ~ThreadMatchState() {
    pcre2_match_context_free(mctx);
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(stack);
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

constinit thread_local ThreadMatchState* t_state = nullptr;

[[gnu::noinline]] ThreadMatchState& create_thread_state() {
  thread_local ThreadMatchState state;
  t_state = &state;
  return state;
}

inline ThreadMatchState& thread_state() {
  ThreadMatchState* s = t_state;
  return s != nullptr ? *s : create_thread_state();
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  RegexFlags flags;
  pcre2_code* code = nullptr;
  // The same pattern compiled anchored: the JIT rejects PCRE2_ANCHORED at
  // match time, so anchored matches run this form to stay on the JIT.
  pcre2_code* anchored_code = nullptr;
  bool jit = false;           // `code` compiled for the JIT
  bool anchored_jit = false;  // `anchored_code` compiled for the JIT
  std::size_t groups = 0;
  ~Impl() {
    pcre2_code_free(anchored_code);
    pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, RegexFlags flags) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = std::string(pattern);
  impl_->flags = flags;
  const bool icase = has_flag(flags, RegexFlags::ignore_case);
  const std::string compiled = detail::rewrite_pattern(pattern, icase);

  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (icase) options |= PCRE2_CASELESS;
  if (has_flag(flags, RegexFlags::dotall)) options |= PCRE2_DOTALL;

  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.data()), compiled.size(), options, &err,
                              &err_off, cctx);
  if (impl_->code != nullptr) {
    int anchored_err = 0;
    PCRE2_SIZE anchored_off = 0;
    impl_->anchored_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.data()), compiled.size(),
                                         options | PCRE2_ANCHORED, &anchored_err, &anchored_off, cctx);
  }
  pcre2_compile_context_free(cctx);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR msg[256];
    int n = pcre2_get_error_message(err, msg, sizeof msg);
    std::string text = n > 0 ? std::string(reinterpret_cast<const char*>(msg), static_cast<std::size_t>(n))
                             : std::string("error ") + std::to_string(err);
    throw ValueError("invalid pattern: " + text);
  }
  uint32_t captures = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  if (captures > RegexMatch::MAX_GROUPS) throw ValueError("invalid pattern: too many groups");
  impl_->groups = captures;
  // A pattern the JIT cannot take still works through the interpreter.
  impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
  impl_->anchored_jit =
      impl_->anchored_code != nullptr && pcre2_jit_compile(impl_->anchored_code, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const noexcept { return impl_->pattern; }
RegexFlags Regex::flags() const noexcept { return impl_->flags; }
std::size_t Regex::group_count() const noexcept { return impl_->groups; }

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t start,
                                          bool not_empty_here, bool anchored) const {
  if (start > subject.size()) return std::nullopt;
  ThreadMatchState& ts = thread_state();
  static constexpr char EMPTY[] = "";
  const char* data = subject.data() != nullptr ? subject.data() : EMPTY;
  uint32_t options = PCRE2_NO_UTF_CHECK;
  if (not_empty_here) options |= PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
  if (anchored) options |= PCRE2_ANCHORED;
  const auto* subj = reinterpret_cast<PCRE2_SPTR>(data);
  int rc = PCRE2_ERROR_JIT_BADOPTION;
  // The JIT takes every option but PCRE2_ANCHORED; pcre2_match would hand
  // such a search to it after the same checks. Anchored matches run the
  // anchored form on the JIT instead.
  if ((options & PCRE2_ANCHORED) == 0) {
    if (impl_->jit) rc = pcre2_jit_match(impl_->code, subj, subject.size(), start, options, ts.data, ts.mctx);
  } else if (impl_->anchored_jit) {
    rc = pcre2_jit_match(impl_->anchored_code, subj, subject.size(), start, options & ~PCRE2_ANCHORED, ts.data,
                         ts.mctx);
  }
  if (rc == PCRE2_ERROR_JIT_BADOPTION)
    rc = pcre2_match(impl_->code, subj, subject.size(), start, options, ts.data, ts.mctx);
  if (rc <= 0) return std::nullopt;  // no match, a limit, or any other failure
  static_assert(PCRE2_UNSET == RegexMatch::UNSET, "unset groups copy through");
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ts.data);
  RegexMatch m;
  m.subject_ = subject;
  m.count_ = impl_->groups;
  const auto set = std::min(static_cast<std::size_t>(rc), impl_->groups + 1);
  for (std::size_t g = 0; g < set; ++g) m.spans_[g] = {ov[2 * g], ov[2 * g + 1]};
  for (std::size_t g = set; g <= impl_->groups; ++g) m.spans_[g] = {RegexMatch::UNSET, RegexMatch::UNSET};
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  return match_at(subject, start, false, false);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t start) const {
  return match_at(subject, start, false, true);
}

std::optional<RegexMatch> Regex::next_after(std::string_view subject, const RegexMatch& prev) const {
  std::size_t pos = prev.end();
  if (prev.end() == prev.start()) {
    // After an empty match the host tries for a non-empty match at the same
    // place before moving on one character.
    if (auto m = match_at(subject, pos, true, false)) return m;
    pos = next_char(subject, pos);
  }
  return match_at(subject, pos, false, false);
}

std::size_t Regex::next_char(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return s.size() + 1;
  ++pos;
  while (pos < s.size() && text::is_utf8_continuation(s[pos])) ++pos;
  return pos;
}

std::optional<std::string_view> RegexMatch::group(std::size_t i) const noexcept {
  if (i > count_ || spans_[i].first == UNSET) return std::nullopt;
  return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

std::string_view RegexMatch::group_or_empty(std::size_t i) const noexcept {
  auto g = group(i);
  return g ? *g : std::string_view{};
}

}  // namespace quorvant::platform
