#include "quorvant/platform/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvant::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_io(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// ---- registry of temporaries, read by abandon_temporaries() ----

constexpr std::size_t SLOTS = 64;
constexpr std::size_t NAME_MAX_LEN = 64;

struct Slot {
  std::atomic<int> dir{-1};  // -1 free, -2 being filled, else the folder's descriptor
  char name[NAME_MAX_LEN]{};
};
std::array<Slot, SLOTS> g_slots;  // NOLINT: process-wide by nature (signal handler)

int register_temporary(int dir, const std::string& name) noexcept {
  if (name.size() >= NAME_MAX_LEN) return -1;
  for (std::size_t i = 0; i < SLOTS; ++i) {
    int expected = -1;
    if (g_slots[i].dir.compare_exchange_strong(expected, -2)) {
      std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
      g_slots[i].dir.store(dir, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;  // full: the temporary is still removed by its owner, just not on a signal
}

void unregister_temporary(int slot) noexcept {
  if (slot >= 0) g_slots[static_cast<std::size_t>(slot)].dir.store(-1, std::memory_order_release);
}

// ---- what a path names ----

enum class Kind { REPLACE, IN_PLACE, DESCRIPTOR };

struct Plan {
  Kind kind = Kind::REPLACE;
  fs::path target;  // absolute, links resolved (DESCRIPTOR: the name as given)
  int fd = -1;      // DESCRIPTOR
};

std::optional<int> descriptor_number(std::string_view s) {
  int n = -1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size() || n < 0 || s.empty()) return std::nullopt;
  return n;
}

// Whether `dir` is this process's (or one of its threads') descriptor folder
// under /proc, as /dev/fd, /dev/stdout and /proc/self/fd resolve.
bool own_fd_folder(const fs::path& dir) {
  if (dir.filename() != "fd") return false;
  const fs::path proc_pid = fs::path("/proc") / std::to_string(::getpid());
  const fs::path owner = dir.parent_path();
  return owner == proc_pid || owner == "/proc/self" || owner == "/proc/thread-self" ||
         (owner.parent_path().filename() == "task" && owner.parent_path().parent_path() == proc_pid);
}

// The absolute target with symbolic links resolved component by component,
// also where the rest of the path does not exist yet: "..", "." and empty
// components as the host resolves them. Stops at a descriptor of this
// process's /proc fd folder, which is a handle rather than a link.
Plan resolve(const fs::path& output_path) {
  constexpr int MAX_LINK_HOPS = 40;  // then the rest is taken as written
  const fs::path start = fs::absolute(output_path);
  std::vector<fs::path> todo;  // components still to walk, next one last
  const auto push_components = [&todo](const fs::path& p) {
    const fs::path relative = p.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_components(start);
  fs::path current = start.root_path();
  int hops = 0;
  while (!todo.empty()) {
    const fs::path part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    if (todo.empty() && own_fd_folder(current)) {
      if (const auto n = descriptor_number(part.native())) return Plan{Kind::DESCRIPTOR, output_path, *n};
    }
    fs::path next = current / part;
    std::error_code ec;
    if (hops < MAX_LINK_HOPS && fs::is_symlink(fs::symlink_status(next, ec))) {
      const fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++hops;
        if (target.is_absolute()) current = target.root_path();
        push_components(target);
        continue;
      }
    }
    current = std::move(next);
  }
  return Plan{Kind::REPLACE, current, -1};
}

Plan classify(const fs::path& path) {
  if (path == "-") return Plan{Kind::DESCRIPTOR, path, STDOUT_FILENO};
  Plan plan = resolve(path);
  if (plan.kind == Kind::DESCRIPTOR) {
    if (::fcntl(plan.fd, F_GETFL) < 0) raise_io("cannot write to descriptor", path, errno);
    return plan;
  }
  struct stat st {};
  // Missing: a new file. Unreadable: creating it reports the reason.
  if (::stat(plan.target.c_str(), &st) != 0) return plan;
  if (S_ISREG(st.st_mode)) return plan;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    plan.kind = Kind::IN_PLACE;
    return plan;
  }
  const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  throw RefusedOutput(S_ISDIR(st.st_mode) ? "cannot write over a directory"
                                          : "cannot write over this kind of file",
                      plan.target, std::error_code(err, std::generic_category()));
}

// Creates the missing folders of `dir` (0755, narrowed by the umask).
void make_folders(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) raise_io("cannot create folder", prefix, errno);
  }
}

constexpr std::string_view TEMP_PREFIX = ".quorvant-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::time_t OLD_PATTERN_AGE = 3600;  // seconds; names without a process id

// Removes temporaries of this name pattern whose writer no longer runs:
// ".quorvant-PID-N.tmp" of a process id that is gone (on this host), and
// ".quorvant-N.tmp" of earlier versions once an hour old.
void remove_stale_temporaries(int dir) noexcept {
  const int scan_fd = ::dup(dir);
  if (scan_fd < 0) return;
  DIR* d = ::fdopendir(scan_fd);
  if (d == nullptr) {
    ::close(scan_fd);
    return;
  }
  ::rewinddir(d);
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) continue;
    std::string_view middle = name.substr(TEMP_PREFIX.size(), name.size() - TEMP_PREFIX.size() - TEMP_SUFFIX.size());
    const std::size_t dash = middle.find('-');
    bool stale = false;
    if (dash == std::string_view::npos) {
      struct stat st {};
      stale = descriptor_number(middle) && ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(st.st_mode) && now - st.st_mtime > OLD_PATTERN_AGE;
    } else {
      const auto pid = descriptor_number(middle.substr(0, dash));
      stale = pid && descriptor_number(middle.substr(dash + 1)) && *pid != ::getpid() && *pid > 0 &&
              ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
    }
    if (stale) (void)::unlinkat(dir, e->d_name, 0);
  }
  ::closedir(d);
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& shown) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // an inherited non-blocking descriptor
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      raise_io("cannot write file", shown, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

constexpr std::size_t BUFFER_LIMIT = 1 << 16;

}  // namespace

void check_output_path(const fs::path& path) { (void)classify(path); }

void abandon_temporaries() noexcept {
  for (auto& slot : g_slots) {
    const int dir = slot.dir.load(std::memory_order_acquire);
    if (dir >= 0) (void)::unlinkat(dir, slot.name, 0);
  }
}

OutputFile::OutputFile(const fs::path& path) {
  const Plan plan = classify(path);
  target_ = plan.target;
  if (plan.kind == Kind::DESCRIPTOR) {
    fd_ = plan.fd;
    return;
  }
  if (plan.kind == Kind::IN_PLACE) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) raise_io("cannot open file", target_, errno);
    own_fd_ = true;
    return;
  }
  make_folders(target_.parent_path());
  dir_fd_ = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) raise_io("cannot open folder", target_.parent_path(), errno);
  own_dir_ = true;
  name_ = target_.filename().native();
  try {
    open_temporary();
  } catch (...) {
    ::close(dir_fd_);
    throw;
  }
}

OutputFile::OutputFile(int dir_fd, std::string_view name) : target_(name), dir_fd_(dir_fd), name_(name) {
  open_temporary();
}

void OutputFile::open_temporary() {
  remove_stale_temporaries(dir_fd_);
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; fd_ < 0; ++attempt) {
    // A short hidden name, so that a target name near the length limit still fits.
    temp_ = std::string(TEMP_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000ULL) +
            std::string(TEMP_SUFFIX);
    fd_ = ::openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0 && (errno != EEXIST || attempt >= 100)) {
      const int err = errno;
      const std::string tried = std::exchange(temp_, std::string{});
      raise_io("cannot create file", target_.parent_path() / tried, err);
    }
  }
  own_fd_ = true;
  slot_ = register_temporary(dir_fd_, temp_);
  // A replaced file keeps its permission bits (and, where allowed, its owner).
  if (struct stat old {}; ::fstatat(dir_fd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    (void)::fchmod(fd_, old.st_mode & 07777);
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd_, old.st_uid, old.st_gid);
  }
}

OutputFile::~OutputFile() { abandon(); }

void OutputFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= BUFFER_LIMIT) {
    buffer_ += bytes;
    return;
  }
  flush();
  if (bytes.size() >= BUFFER_LIMIT) {
    try {
      write_all(fd_, bytes.data(), bytes.size(), target_);
    } catch (...) {
      abandon();
      throw;
    }
  } else {
    buffer_ += bytes;
  }
}

void OutputFile::flush() {
  if (buffer_.empty()) return;
  try {
    write_all(fd_, buffer_.data(), buffer_.size(), target_);
  } catch (...) {
    abandon();
    throw;
  }
  buffer_.clear();
}

fs::path OutputFile::commit() {
  if (committed_) return target_;
  if (fd_ < 0) raise_io("cannot write file", target_, EBADF);  // abandoned after an error
  flush();
  if (temp_.empty()) {
    if (own_fd_ && ::close(fd_) != 0) {
      const int err = errno;
      fd_ = -1;
      raise_io("cannot write file", target_, err);
    }
    fd_ = -1;
    committed_ = true;
    return target_;
  }
  const auto fail = [&](const char* what, int err) {
    abandon();
    raise_io(what, target_, err);
  };
  if (::fsync(fd_) != 0) fail("cannot write file", errno);
  const int closed = ::close(fd_);
  fd_ = -1;
  own_fd_ = false;
  if (closed != 0) fail("cannot write file", errno);
  if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) fail("cannot replace file", errno);
  unregister_temporary(slot_);
  slot_ = -1;
  temp_.clear();
  committed_ = true;
  const int synced = ::fsync(dir_fd_);
  const int err = errno;
  if (own_dir_) ::close(dir_fd_);
  dir_fd_ = -1;
  // The file is in place; a folder that cannot be synced (EINVAL) is no error.
  if (synced != 0 && err != EINVAL) raise_io("cannot sync folder", target_.parent_path(), err);
  return target_;
}

void OutputFile::abandon() noexcept {
  if (own_fd_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  own_fd_ = false;
  if (!temp_.empty() && dir_fd_ >= 0) (void)::unlinkat(dir_fd_, temp_.c_str(), 0);
  unregister_temporary(slot_);
  slot_ = -1;
  temp_.clear();
  if (own_dir_ && dir_fd_ >= 0) ::close(dir_fd_);
  own_dir_ = false;
  dir_fd_ = -1;
}

}  // namespace quorvant::platform
