// The pages of a folder (the corpus), each repaired to valid UTF-8 once, as
// the parser does.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "quorvant/platform/text.hpp"

inline std::vector<std::string> read_repaired_pages(const std::filesystem::path& dir) {
  std::vector<std::string> pages;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string storage;
    pages.emplace_back(quorvant::platform::text::ensure_utf8(buf.str(), storage));
  }
  return pages;
}
