// Page-archive reader over an arbitrary index in a scratch folder that holds
// two pages, a FIFO, a folder and a link to a file outside. Fields: the
// index text, then the bytes of pages/a.html and pages/b.html.
// Invariants: loading either succeeds or raises ValueError / TypeError; every
// link kept is valid UTF-8; a page is a page (exactly the bytes of a page
// file, or of the index, which is a file of the folder too) or an error
// (ValueError), never the outside file, never a hang; the
// archive written back from what was read loads again with the same pages
// and nothing skipped. The same text read as a JSON-file archive gives only
// valid UTF-8 page texts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvant/commerce/fetch/page_archive.hpp"
#include "quorvant/errors.hpp"

namespace {

namespace fs = std::filesystem;
using quorvant::commerce::PageArchive;

constexpr std::size_t INPUT_CAP = 16 * 1024;
constexpr std::string_view OUTSIDE = "outside the archive";

void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A scratch folder on a memory file system where there is one (the writer
// syncs what it writes).
fs::path scratch_base() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// The scratch folder of this process, laid out once; those of earlier runs
// whose process is gone are removed first (libFuzzer exits without cleanup).
const fs::path& scratch() {
  static const fs::path root = [] {
    const fs::path base = scratch_base();
    const std::string prefix = "quorvant-archive-fuzz-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && ::kill(std::stoi("0" + name.substr(prefix.size())), 0) != 0) {
        fs::remove_all(e.path(), ec);
      }
    }
    const fs::path r = base / (prefix + std::to_string(::getpid()));
    fs::remove_all(r);
    fs::create_directories(r / "box" / "pages" / "dir");
    put(r / "outside.html", OUTSIDE);
    ::mkfifo((r / "box" / "pages" / "fifo").c_str(), 0600);
    fs::create_symlink(r / "outside.html", r / "box" / "pages" / "out.html");
    fs::create_directory_symlink(r, r / "box" / "up");
    return r;
  }();
  return root;
}

std::optional<PageArchive> load(const fs::path& p, const std::string& context) {
  try {
    return std::optional<PageArchive>(std::in_place, p);
  } catch (const quorvant::ValueError&) {
  } catch (const quorvant::TypeError&) {
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, context + "\n  unexpected error: " + e.what());
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const auto f = quorvant::fuzz::fields(data, size, 3);
  const auto field = [&](std::size_t i) { return i < f.size() ? f[i] : std::string_view{}; };
  const fs::path& root = scratch();
  const fs::path box = root / "box";
  put(box / "index.json", field(0));
  put(box / "pages" / "a.html", field(1));
  put(box / "pages" / "b.html", field(2));
  const std::string context(reinterpret_cast<const char*>(data), size);

  if (auto archive = load(box, context)) {
    std::vector<std::pair<std::string, std::optional<std::string>>> read_back;
    for (const auto& [link, member] : archive->entries()) {
      FUZZ_CHECK(quorvant::fuzz::valid_utf8(link), context + "\n  link: " + link);
      std::optional<std::optional<std::string>> page;
      try {
        page = archive->find(link);
      } catch (const quorvant::ValueError&) {
        continue;  // an error, as a page that cannot be read must be
      }
      FUZZ_CHECK(page.has_value(), context + "\n  listed link not found: " + link);
      if (*page) {
        FUZZ_CHECK(**page == field(1) || **page == field(2) || **page == field(0),
                   context + "\n  page of " + link + ": " + **page);
      }
      read_back.emplace_back(link, *page);
    }
    // The writer never writes an index its reader refuses.
    {
      quorvant::commerce::PageArchiveWriter writer(root / "copy");
      for (const auto& [link, page] : read_back) writer.add(link, page);
      writer.commit();
    }
    const auto copy = load(root / "copy", context);
    FUZZ_CHECK(copy.has_value(), context + "\n  the written archive does not load");
    FUZZ_CHECK(copy->skipped().empty() && copy->size() == read_back.size(), context);
    for (const auto& [link, page] : read_back) {
      FUZZ_CHECK(copy->find(link) == std::optional<std::optional<std::string>>(page), context + "\n  " + link);
    }
  }

  if (auto file = load(box / "index.json", context)) {
    for (const auto& [link, text] : file->entries()) {
      FUZZ_CHECK(quorvant::fuzz::valid_utf8(link), context + "\n  link: " + link);
      FUZZ_CHECK(!text || quorvant::fuzz::valid_utf8(*text), context + "\n  text of " + link);
    }
  }
  return 0;
}
