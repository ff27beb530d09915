#include "quorvant/commerce/export/commerce_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "quorvant/platform/numbers.hpp"

namespace quorvant::commerce {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void raise_io(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// The absolute target with symbolic links resolved component by component,
// also where the rest of the path does not exist yet (POSIX realpath without
// the existence requirement): "..", ".", and empty components as the host
// resolves them.
fs::path resolve(const fs::path& output_path) {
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
  return current;
}

// Writes `content` to a fresh file beside `target` and renames it into place,
// so that readers see either the old file or the complete new one.
void write_replacing(const fs::path& target, std::string_view content) {
  fs::create_directories(target.parent_path());
  std::random_device seed;
  std::mt19937_64 rng(seed());
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // A short hidden name, so that a target name near the length limit still fits.
    temp = target.parent_path() / (".quorvant-" + std::to_string(rng() % 1000000000ULL) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) raise_io("cannot create file", temp, errno);
  }
  // A replaced file keeps its permission bits, as it would when truncated.
  if (struct stat old {}; ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    (void)::fchmod(fd, old.st_mode & 07777);
  }
  const auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    raise_io(what, target, err);
  };
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    raise_io("cannot write file", target, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    raise_io("cannot replace file", target, err);
  }
}

// A spreadsheet would evaluate a cell starting with one of these as a formula.
bool looks_like_formula(std::string_view s) noexcept {
  return !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r');
}

class CsvRow {
 public:
  explicit CsvRow(std::string& out) : out_(out) {}

  // A cell computed here (score, amount, enumeration value): written as is.
  void cell(std::string_view s) {
    separate();
    put(s);
  }
  // A cell whose text comes from outside, guarded against formula injection.
  void text(std::string_view s) {
    separate();
    if (looks_like_formula(s)) {
      put("'" + std::string(s));
    } else {
      put(s);
    }
  }
  void text(const std::string& s) { text(std::string_view(s)); }
  void text(const std::optional<std::string>& s) { text(s ? std::string_view(*s) : std::string_view{}); }
  template <typename E>
  void label(const std::optional<E>& v) {
    cell(v ? models::value(*v) : std::string_view{});
  }
  void end() { out_ += "\r\n"; }

 private:
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // Quotes only a cell holding a comma, a double quote, CR or LF.
  void put(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
      out_ += s;
      return;
    }
    out_ += '"';
    for (char c : s) {
      if (c == '"') out_ += '"';
      out_ += c;
    }
    out_ += '"';
  }

  std::string& out_;
  bool first_ = true;
};

std::string render_csv(const models::CommerceIntelligence& commerce) {
  std::string out;
  {
    CsvRow header(out);
    for (std::string_view name : CSV_COLUMNS) header.cell(name);
    header.end();
  }
  for (const auto& item : commerce.items) {
    CsvRow row(out);
    row.cell(std::to_string(item.match_score) + "%");
    row.label(item.relevance);
    row.cell(models::value(item.page_type));
    row.text(item.brand);
    row.text(item.sku);
    row.label(item.condition);
    row.text(item.title);
    row.cell(item.price ? platform::numbers::float_repr(item.price->amount) : std::string{});
    row.text(item.price ? std::string_view(item.price->currency) : std::string_view{});
    row.label(item.stock_status);
    row.text(item.merchant_name);
    row.label(item.merchant_category);
    row.text(item.direct_url);
    row.text(item.original_url);
    row.text(item.primary_image_url);
    row.end();
  }
  return out;
}

}  // namespace

fs::path export_commerce_to_csv(const models::CommerceIntelligence& commerce, const fs::path& output_path) {
  const fs::path target = resolve(output_path);
  write_replacing(target, render_csv(commerce));
  return target;
}

fs::path export_commerce_to_json(const models::CommerceIntelligence& commerce, const fs::path& output_path) {
  const fs::path target = resolve(output_path);
  write_replacing(target, commerce.model_dump_json(2, true));
  return target;
}

}  // namespace quorvant::commerce
