// Page archives: reading a JSON file or a folder with index.json, serving its
// pages on demand from beneath the folder's descriptor, and writing pages
// into a folder archive that is replaced as a whole.
#include "quorvant/commerce/fetch/page_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "quorvant/errors.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/output_file.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw ValueError("page archive: " + what); }

std::string reason(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- opening beneath a folder ----

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens `name` (relative, forward slashes) beneath the folder `dir`: no
// absolute step, no "..", no link out of the folder, no magic link. Where
// openat2 is missing, every component is opened without following links
// (links inside the folder are then refused too). -1 with errno on failure.
int open_beneath(int dir, const std::string& name, int flags, mode_t mode = 0) {
  flags |= (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;  // openat2 takes no other flag with O_PATH
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  int current = dir;
  Fd step;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) return ::openat(current, part.c_str(), flags | O_NOFOLLOW, mode);
    if (!part.empty() && part != ".") {
      step = Fd(::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (step.get() < 0) return -1;
      current = step.get();
    }
    start = slash + 1;
  }
}

// A file name from a foreign index, checked lexically: relative, no "..".
bool plausible_member(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (name.substr(start, slash - start) == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Opens a member for reading and checks what was opened: a regular file
// (whose size goes to `size` when asked for).
Fd open_member(int dir, const std::string& name, int flags = O_RDONLY, std::size_t* size = nullptr) {
  if (!plausible_member(name)) fail("unsafe file name " + name);
  Fd fd(open_beneath(dir, name, (flags & O_PATH) != 0 ? flags : flags | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == EXDEV || errno == ELOOP) fail("unsafe file name " + name);
    if (errno == ENOENT) fail("missing file " + name);
    fail("cannot read " + name + ": " + reason(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot read " + name + ": " + reason(errno));
  if (!S_ISREG(st.st_mode)) fail(name + " is not a regular file");
  if (size != nullptr) *size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  return fd;
}

// Smallest buffer made for a page file: buffers handed back for reuse then
// fit most pages that follow.
constexpr std::size_t MIN_PAGE_BUFFER = 64 * 1024;

// Reads an open regular file of `size` bytes whole, into `spare` when it is
// large enough: one read asks for a byte more than the size, so that a short
// read ends it; a file that grew since is read on.
PageBytes read_member(const Fd& fd, std::size_t size, const std::string& shown, PageBytes spare) {
  PageBytes page = spare.capacity() > size ? std::move(spare)
                                           : PageBytes::buffer(std::bit_ceil(std::max(size + 1, MIN_PAGE_BUFFER)));
  std::size_t capacity = page.capacity();
  std::size_t got = 0;
  for (;;) {
    if (got == capacity) {
      capacity *= 2;
      PageBytes larger = PageBytes::buffer(capacity);
      std::memcpy(larger.data(), page.data(), got);
      page = std::move(larger);
    }
    const ssize_t n = ::read(fd.get(), page.data() + got, capacity - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read " + shown + ": " + reason(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got >= size && got < capacity) break;
  }
  page.resize(got);
  return page;
}

std::string read_all(int fd, const std::string& shown) {
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read " + shown + ": " + reason(errno));
    if (n == 0) return data;
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- the index: a small JSON reader that costs a bad entry, not the file ----

struct Text {
  std::string bytes;
  const char* bad = nullptr;  // why the text cannot be used, if it cannot
};

struct Member;

struct Value {
  enum class Kind { NUL, STRING, NUMBER, OBJECT, OTHER } kind = Kind::OTHER;
  Text text;                    // STRING
  std::string number;           // NUMBER
  std::vector<Member> members;  // OBJECT
  // Out of line: Member must be complete first.
  Value();
  Value(Value&&) noexcept;
  ~Value();
};

struct Member {
  Text first;
  Value second;
};

Value::Value() = default;
Value::Value(Value&&) noexcept = default;
Value::~Value() = default;

class IndexReader {
 public:
  IndexReader(std::string_view s, std::string shown) : s_(s), shown_(std::move(shown)) {}

  Value document() {
    Value v = value(0);
    space();
    if (at_ != s_.size()) invalid();
    return v;
  }

 private:
  static constexpr int MAX_DEPTH = 512;

  [[noreturn]] void invalid() const { fail(shown_ + " is not valid JSON"); }
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) invalid();
  }
  void word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) invalid();
    at_ += w.size();
  }

  Value value(int depth) {
    if (depth > MAX_DEPTH) invalid();
    space();
    if (at_ >= s_.size()) invalid();
    Value v;
    const char c = s_[at_];
    if (c == '{') {
      ++at_;
      v.kind = Value::Kind::OBJECT;
      if (take('}')) return v;
      do {
        space();
        if (at_ >= s_.size() || s_[at_] != '"') invalid();
        Text key = string();
        expect(':');
        v.members.push_back(Member{std::move(key), value(depth + 1)});
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++at_;
      if (!take(']')) {
        do (void)value(depth + 1);
        while (take(','));
        expect(']');
      }
    } else if (c == '"') {
      v.kind = Value::Kind::STRING;
      v.text = string();
    } else if (c == 'n') {
      word("null");
      v.kind = Value::Kind::NUL;
    } else if (c == 't') {
      word("true");
    } else if (c == 'f') {
      word("false");
    } else {
      v.kind = Value::Kind::NUMBER;
      v.number = number();
    }
    return v;
  }

  std::string number() {
    const std::size_t start = at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < s_.size() && platform::ascii::is_digit(s_[at_])) ++at_;
      return at_ - from;
    };
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      invalid();
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (digits() == 0) invalid();
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (digits() == 0) invalid();
    }
    return std::string(s_.substr(start, at_ - start));
  }

  unsigned hex4() {
    if (at_ + 4 > s_.size()) invalid();
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[at_++];
      const int d = platform::ascii::hex_value(h);
      if (d < 0) invalid();
      u = (u << 4) | static_cast<unsigned>(d);
    }
    return u;
  }

  // A string at the opening quote. Raw bytes are kept as they are (checked
  // for UTF-8 at the end); a lone surrogate escape marks the text bad.
  Text string() {
    ++at_;
    Text t;
    for (;;) {
      // One pass to the next quote or backslash, refusing control characters.
      const std::size_t plain = platform::json::string_stop(s_, at_);
      if (plain == s_.size() || static_cast<unsigned char>(s_[plain]) < 0x20) invalid();
      t.bytes.append(s_.substr(at_, plain - at_));
      at_ = plain + 1;
      if (s_[plain] == '"') break;
      if (at_ >= s_.size()) invalid();
      const char e = s_[at_++];
      switch (e) {
        case '"': t.bytes += '"'; break;
        case '\\': t.bytes += '\\'; break;
        case '/': t.bytes += '/'; break;
        case 'b': t.bytes += '\b'; break;
        case 'f': t.bytes += '\f'; break;
        case 'n': t.bytes += '\n'; break;
        case 'r': t.bytes += '\r'; break;
        case 't': t.bytes += '\t'; break;
        case 'u': {
          unsigned u = hex4();
          if (u >= 0xD800 && u <= 0xDBFF && s_.substr(at_, 2) == "\\u") {
            const std::size_t back = at_;
            at_ += 2;
            const unsigned low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else {
              at_ = back;  // the next escape stands on its own
            }
          }
          if (u >= 0xD800 && u <= 0xDFFF) {
            t.bad = "a lone surrogate escape";
            u = 0xFFFD;
          }
          platform::text::append_utf8(t.bytes, static_cast<char32_t>(u));
          break;
        }
        default: invalid();
      }
    }
    if (t.bad == nullptr && !platform::text::is_valid_utf8(t.bytes)) t.bad = "invalid UTF-8";
    return t;
  }

  std::string_view s_;
  std::string shown_;
  std::size_t at_ = 0;
};

// The link -> value object of an index, either form.
std::vector<Member> index_entries(Value doc, const std::string& shown) {
  if (doc.kind != Value::Kind::OBJECT) raise_type_error("dict");
  const Value* version = nullptr;
  Value* pages = nullptr;
  for (auto& [key, v] : doc.members) {
    if (key.bytes == "archive_format_version") version = &v;
    if (key.bytes == "pages" && v.kind == Value::Kind::OBJECT) pages = &v;
  }
  if (version == nullptr || version->kind != Value::Kind::NUMBER) return std::move(doc.members);
  if (version->number != "1" && version->number != std::to_string(PageArchive::FORMAT_VERSION)) {
    fail(shown + ": archive format version " + version->number + " is newer than this tool reads");
  }
  if (pages == nullptr) raise_type_error("dict");
  return std::move(pages->members);
}

// "entry 3 (https://a.example/...)": a link shown with its bad bytes escaped.
std::string describe(std::size_t position, const std::string& link) {
  std::string shown;
  for (const char c : link.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return "entry " + std::to_string(position) + " (" + shown + ")";
}

std::string json_line(std::string_view link, const std::optional<std::string>& value) {
  std::string line = platform::json::quote(link);
  line += ": ";
  line += value ? platform::json::quote(*value) : std::string("null");
  return line;
}

// Links in the order first stored, with a hashed look-up (open addressing:
// no node per link); storing a link again replaces its value and keeps its
// place (as the host's reader treats a repeated key).
struct Entries {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<PageMap::Entry> list;
  boost::unordered_flat_map<std::string, std::size_t, Hash, std::equal_to<>> position;

  void reserve(std::size_t links) {
    list.reserve(links);
    position.reserve(links);
  }

  // Returns the link's position.
  std::size_t store(std::string link, std::optional<std::string> value) {
    const auto [it, added] = position.try_emplace(link, list.size());
    if (added) {
      list.emplace_back(std::move(link), std::move(value));
    } else {
      list[it->second].second = std::move(value);
    }
    return it->second;
  }
  [[nodiscard]] const std::optional<std::string>* find(std::string_view link) const {
    const auto it = position.find(link);
    return it == position.end() ? nullptr : &list[it->second].second;
  }
};

}  // namespace

// ---- reading ----

struct PageArchive::State {
  Fd dir;  // the folder, for a folder archive
  Entries map;
  std::vector<std::string> skipped;
  // The folder that holds each entry's file, resolved beneath `dir` once
  // per folder (by entry position; -1: resolve the whole name each time).
  std::vector<Fd> folders;
  std::vector<int> folder_of;

  // The folder of member `name`, opened beneath `dir` on first use.
  int folder_for(const std::string& name, std::unordered_map<std::string, int>& seen) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return dir.get();
    const auto [it, added] = seen.try_emplace(name.substr(0, slash), -1);
    if (added) {
      Fd f(open_beneath(dir.get(), it->first, O_PATH | O_DIRECTORY));
      if (f.get() >= 0) {
        it->second = f.get();
        folders.push_back(std::move(f));
      }
    }
    return it->second;
  }
};

PageBytes PageBytes::buffer(std::size_t capacity) {
  // 64-byte alignment keeps the buffer clear of the few bytes past a page
  // boundary where the kernel's copy from the page cache runs several times
  // slower (a heap block of its own starts 16 bytes into a page).
  constexpr std::size_t ALIGN = 64;
  const std::size_t rounded = (std::max<std::size_t>(capacity, 1) + ALIGN - 1) / ALIGN * ALIGN;
  auto* p = static_cast<char*>(std::aligned_alloc(ALIGN, rounded));
  if (p == nullptr) throw std::bad_alloc();
  return PageBytes(p, rounded, std::string_view(p, 0));
}

PageArchive::PageArchive(const fs::path& path) : state_(std::make_unique<State>()) {
  const std::string shown = path.string();
  // Opened once, without waiting on a FIFO; what was opened decides the form.
  Fd top(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (top.get() < 0) fail("cannot read " + shown + ": " + reason(errno));
  struct stat st {};
  if (::fstat(top.get(), &st) != 0) fail("cannot read " + shown + ": " + reason(errno));
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) fail(shown + " is neither a regular file nor a folder");
  std::string text;
  std::string index_name = shown;
  if (folder) {
    index_name = (path / INDEX_FILE).string();
    text = read_all(open_member(top.get(), std::string(INDEX_FILE)).get(), index_name);
    state_->dir = std::move(top);
  } else {
    text = read_all(top.get(), shown);
  }
  auto entries = index_entries(IndexReader(text, index_name).document(), index_name);
  text.clear();
  text.shrink_to_fit();

  std::unordered_set<std::string> checked;  // member names opened once already
  std::unordered_map<std::string, int> folder_fds;
  state_->map.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& [key, v] = entries[i];
    if (v.kind != Value::Kind::NUL && v.kind != Value::Kind::STRING) raise_type_error("str or None");
    const char* bad = key.bad != nullptr ? key.bad : v.kind == Value::Kind::STRING ? v.text.bad : nullptr;
    if (bad != nullptr) {
      state_->skipped.push_back(describe(i + 1, key.bytes) + ": " + (key.bad != nullptr ? "link" : "value") +
                                " holds " + bad);
      continue;
    }
    std::optional<std::string> value;
    int in_folder = -1;
    if (v.kind == Value::Kind::STRING) {
      if (folder && checked.insert(v.text.bytes).second) (void)open_member(state_->dir.get(), v.text.bytes, O_PATH);
      if (folder) in_folder = state_->folder_for(v.text.bytes, folder_fds);
      value = std::move(v.text.bytes);
    }
    const std::size_t at = state_->map.store(std::move(key.bytes), std::move(value));
    if (folder) {
      if (state_->folder_of.size() <= at) state_->folder_of.resize(at + 1, -1);
      state_->folder_of[at] = in_folder;
    }
  }
}

PageArchive::~PageArchive() = default;

bool PageArchive::in_memory() const noexcept { return state_->dir.get() < 0; }

std::optional<PageBytes> PageArchive::read_page(std::string_view url, PageBytes spare) const {
  const auto it = state_->map.position.find(url);
  if (it == state_->map.position.end()) return std::nullopt;
  const std::optional<std::string>& v = state_->map.list[it->second].second;
  if (!v) return std::nullopt;
  if (state_->dir.get() < 0) return PageBytes::view_of(*v);
  const std::string& name = *v;
  std::size_t size = 0;
  Fd fd;
  // The file in its folder, resolved once: no link followed at the last
  // step. Anything else (a link inside the archive, an error) takes the
  // whole name beneath the archive's folder, with its checks and messages.
  const int in_folder = it->second < state_->folder_of.size() ? state_->folder_of[it->second] : -1;
  if (in_folder >= 0) {
    const std::size_t slash = name.rfind('/');
    fd = Fd(::openat(in_folder, name.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                     O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    } else {
      fd = Fd();
    }
  }
  if (fd.get() < 0) fd = open_member(state_->dir.get(), name, O_RDONLY, &size);
  return read_member(fd, size, name, std::move(spare));
}

std::optional<std::optional<std::string>> PageArchive::find(std::string_view url) const {
  const auto* v = state_->map.find(url);
  if (v == nullptr) return std::nullopt;
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(read_page(url, {})->view());
}

boost::asio::awaitable<std::optional<FetchResponse>> PageArchive::get(std::string url, int /*timeout*/) {
  auto page = read_page(url, {});
  if (!page) co_return std::nullopt;
  co_return FetchResponse{std::string(page->view()), std::string("utf-8")};
}

std::size_t PageArchive::size() const noexcept { return state_->map.list.size(); }
const std::vector<std::string>& PageArchive::skipped() const noexcept { return state_->skipped; }
const std::vector<PageMap::Entry>& PageArchive::entries() const noexcept { return state_->map.list; }

// ---- writing ----

namespace {

constexpr std::string_view PAGE_FOLDER = "pages";
constexpr std::size_t CHECKPOINT_PAGES = 1000;

[[noreturn]] void raise_io(const char* what, const std::string& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void write_all(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_io("cannot write file", shown, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct PageArchiveWriter::State {
  fs::path shown;
  Fd dir;
  Fd pages;
  bool resume = false;
  std::string run;  // fresh-name prefix of this writer
  std::size_t next = 0;
  Entries entries;  // link -> member name or null
  std::unordered_set<std::string> on_disk;  // member names the index on disk refers to
  std::vector<std::string> written;         // members written since the index was last replaced
  std::size_t since_checkpoint = 0;
  std::vector<std::string> skipped;
  bool committed = false;

  void new_run() {
    std::random_device seed;
    char id[16];
    std::snprintf(id, sizeof id, "r%08x", static_cast<unsigned>(seed()));
    run = id;
    next = 0;
  }

  void remove_member(const std::string& name) const {
    if (!plausible_member(name)) return;
    const std::size_t slash = name.rfind('/');
    Fd parent;
    int at = dir.get();
    if (slash != std::string::npos) {
      parent = Fd(open_beneath(dir.get(), name.substr(0, slash), O_PATH | O_DIRECTORY));
      if (parent.get() < 0) return;
      at = parent.get();
    }
    (void)::unlinkat(at, name.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), 0);
  }

  // Syncs the pages written, replaces the index, then removes the members
  // that neither the new index nor anything kept refers to.
  void write_index(std::span<const std::string> order) {
    if (::syncfs(dir.get()) != 0) raise_io("cannot sync", shown.string(), errno);
    std::vector<std::size_t> sequence;
    sequence.reserve(entries.list.size());
    std::vector<bool> placed(entries.list.size(), false);
    for (const auto& link : order) {
      const auto it = entries.position.find(link);
      if (it != entries.position.end() && !placed[it->second]) {
        placed[it->second] = true;
        sequence.push_back(it->second);
      }
    }
    for (std::size_t i = 0; i < entries.list.size(); ++i) {
      if (!placed[i]) sequence.push_back(i);
    }
    platform::OutputFile index(dir.get(), PageArchive::INDEX_FILE);
    index.write("{\n  \"archive_format_version\": " + std::to_string(PageArchive::FORMAT_VERSION) +
                ",\n  \"pages\": {");
    std::unordered_set<std::string> named;
    for (std::size_t n = 0; n < sequence.size(); ++n) {
      const auto& [link, member] = entries.list[sequence[n]];
      index.write(n == 0 ? "\n    " : ",\n    ");
      index.write(json_line(link, member));
      if (member) named.insert(*member);
    }
    index.write(sequence.empty() ? "}\n}\n" : "\n  }\n}\n");
    (void)index.commit();
    for (const auto& name : on_disk) {
      if (!named.contains(name)) remove_member(name);
    }
    for (const auto& name : written) {
      if (!named.contains(name)) remove_member(name);
    }
    on_disk = std::move(named);
    written.clear();
    since_checkpoint = 0;
  }
};

PageArchiveWriter::PageArchiveWriter(const fs::path& dir, bool resume) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.shown = dir;
  s.resume = resume;
  fs::path prefix;
  for (const auto& part : fs::absolute(dir)) {
    prefix /= part;
    if (prefix != prefix.root_path() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      raise_io("cannot create folder", prefix.string(), errno);
    }
  }
  s.dir = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (s.dir.get() < 0) raise_io("cannot open folder", dir.string(), errno);
  if (::mkdirat(s.dir.get(), PAGE_FOLDER.data(), 0755) != 0 && errno != EEXIST) {
    raise_io("cannot create folder", (dir / PAGE_FOLDER).string(), errno);
  }
  s.pages = Fd(open_beneath(s.dir.get(), std::string(PAGE_FOLDER), O_RDONLY | O_DIRECTORY));
  if (s.pages.get() < 0) fail((dir / PAGE_FOLDER).string() + " is not a folder inside " + dir.string());
  s.new_run();

  struct stat st {};
  if (::fstatat(s.dir.get(), PageArchive::INDEX_FILE.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // no archive yet
  std::optional<PageArchive> earlier;
  try {
    earlier.emplace(dir);
  } catch (const std::exception&) {
    if (resume) throw;
    return;  // an unreadable archive is replaced, and none of its files removed
  }
  for (const auto& [link, member] : earlier->entries()) {
    if (member) s.on_disk.insert(*member);
    if (resume) s.entries.store(link, member);
  }
}

PageArchiveWriter::~PageArchiveWriter() {
  if (state_->committed) return;
  for (const auto& name : state_->written) state_->remove_member(name);
}

bool PageArchiveWriter::have_page(std::string_view link) const {
  const auto* member = state_->entries.find(link);
  return member != nullptr && member->has_value();
}

void PageArchiveWriter::add(std::string_view link, const std::optional<std::string>& page) {
  State& s = *state_;
  if (!platform::text::is_valid_utf8(link)) {
    s.skipped.push_back(describe(s.entries.list.size() + s.skipped.size() + 1, std::string(link)) +
                        ": link is not valid UTF-8, not stored");
    return;
  }
  if (!page) {
    s.entries.store(std::string(link), std::nullopt);
    return;
  }
  Fd fd;
  std::string name;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    name = s.run + "-" + std::to_string(++s.next) + ".html";
    fd = Fd(::openat(s.pages.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      if (errno != EEXIST || attempt >= 100) raise_io("cannot create file", (s.shown / PAGE_FOLDER / name).string(), errno);
      s.new_run();  // an earlier run of the same name: take another
    }
  }
  const std::string member = std::string(PAGE_FOLDER) + "/" + name;
  s.written.push_back(member);
  write_all(fd.get(), *page, (s.shown / member).string());
  if (::close(fd.release()) != 0) raise_io("cannot write file", (s.shown / member).string(), errno);
  s.entries.store(std::string(link), member);
  if (s.resume && ++s.since_checkpoint >= CHECKPOINT_PAGES) s.write_index({});
}

// A page file name of this writer's pattern: "r" + 8 hex digits + "-N.html".
bool own_page_name(std::string_view name) {
  if (name.size() < 16 || name[0] != 'r' || name[9] != '-' || !name.ends_with(".html")) return false;
  const auto hex = name.substr(1, 8);
  const auto number = name.substr(10, name.size() - 15);
  return std::all_of(hex.begin(), hex.end(), platform::ascii::is_hex_digit) &&
         !number.empty() && std::all_of(number.begin(), number.end(), platform::ascii::is_digit);
}

void PageArchiveWriter::commit(std::span<const std::string> order) {
  State& s = *state_;
  s.write_index(order);
  s.committed = true;
  // Page files of a run that was killed before its index named them.
  const int scan_fd = ::dup(s.pages.get());
  DIR* d = scan_fd < 0 ? nullptr : ::fdopendir(scan_fd);
  if (d == nullptr) {
    if (scan_fd >= 0) ::close(scan_fd);
    return;
  }
  std::vector<std::string> orphans;
  while (const dirent* e = ::readdir(d)) {
    const std::string member = std::string(PAGE_FOLDER) + "/" + e->d_name;
    if (own_page_name(e->d_name) && !s.on_disk.contains(member)) orphans.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : orphans) (void)::unlinkat(s.pages.get(), name.c_str(), 0);
}

const std::vector<std::string>& PageArchiveWriter::skipped() const noexcept { return state_->skipped; }

void write_page_archive(const PageMap& pages, const fs::path& dir) {
  PageArchiveWriter writer(dir);
  for (const auto& [url, page] : pages.entries()) writer.add(url, page);
  writer.commit();
}

}  // namespace quorvant::commerce
