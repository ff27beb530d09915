// Page archives: reading a JSON file or a folder with index.json, serving its
// pages, and writing a page map back in the folder layout.
#include "quorvant/commerce/fetch/page_archive.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "quorvant/errors.hpp"

namespace quorvant::commerce {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) throw ValueError("page archive: cannot read " + p.string());
  std::string data(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (!in) throw ValueError("page archive: cannot read " + p.string());
  return data;
}

boost::json::object read_index(const fs::path& p) {
  const std::string text = read_file(p);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) throw ValueError("page archive: " + p.string() + " is not valid JSON");
  if (!v.is_object()) raise_type_error("dict");
  return std::move(v.as_object());
}

// A file name from a foreign index must stay inside the folder, lexically
// and after following links.
fs::path safe_member(const fs::path& dir, std::string_view name) {
  const fs::path rel(name);
  bool ok = !name.empty() && rel.is_relative() && !rel.has_root_name() && !rel.has_root_directory();
  for (const auto& part : rel) ok = ok && part != "..";
  if (!ok) throw ValueError("page archive: unsafe file name " + std::string(name));
  const fs::path full = dir / rel;
  std::error_code ec;
  const fs::path real_dir = fs::canonical(dir, ec);
  const fs::path real = ec ? fs::path{} : fs::canonical(full, ec);
  if (ec) throw ValueError("page archive: missing file " + std::string(name));
  const auto mismatch = std::mismatch(real_dir.begin(), real_dir.end(), real.begin(), real.end());
  if (mismatch.first != real_dir.end()) throw ValueError("page archive: unsafe file name " + std::string(name));
  return full;
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw ValueError("page archive: cannot write " + p.string());
}

}  // namespace

PageArchive::PageArchive(const fs::path& path) {
  const bool folder = fs::is_directory(path);
  const boost::json::object index = read_index(folder ? path / INDEX_FILE : path);
  for (const auto& [key, value] : index) {
    std::string link(key);
    if (value.is_null()) {
      pages_.emplace(std::move(link), std::nullopt);
    } else if (!value.is_string()) {
      raise_type_error("str or None");
    } else if (folder) {
      pages_.emplace(std::move(link), read_file(safe_member(path, value.get_string())));
    } else {
      pages_.emplace(std::move(link), std::string(value.get_string()));
    }
  }
}

boost::asio::awaitable<std::optional<FetchResponse>> PageArchive::get(std::string url, int /*timeout*/) {
  const auto* page = pages_.find(url);
  if (page == nullptr || !*page) co_return std::nullopt;
  co_return FetchResponse{**page, std::string("utf-8")};
}

const std::optional<std::string>* PageArchive::find(std::string_view url) const { return pages_.find(url); }

void write_page_archive(const PageMap& pages, const fs::path& dir) {
  const fs::path page_dir = dir / "pages";
  fs::create_directories(page_dir);
  std::string index = "{";
  std::size_t n = 0;
  for (const auto& [url, page] : pages.entries()) {
    ++n;
    index += n == 1 ? "\n  " : ",\n  ";
    index += boost::json::serialize(boost::json::string(url));
    index += ": ";
    if (!page) {
      index += "null";
      continue;
    }
    char name[32];
    std::snprintf(name, sizeof name, "page-%04zu.html", n);
    write_file(page_dir / name, *page);
    index += boost::json::serialize(boost::json::string(std::string("pages/") + name));
  }
  index += n == 0 ? "}\n" : "\n}\n";
  write_file(dir / PageArchive::INDEX_FILE, index);
}

}  // namespace quorvant::commerce
