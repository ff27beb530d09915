#include "quorvant/commerce/fetch/page_archive.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorvant/errors.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace fs = std::filesystem;
using quorvant::commerce::PageArchive;
using quorvant::commerce::PageMap;
using quorvant::commerce::write_page_archive;
using quorvant::testing::run_awaitable;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PageArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("quorvant-archive-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(PageArchiveTest, WritesAndReadsBackAFolder) {
  PageMap pages;
  pages.emplace("https://shop.example/a?x=\"1\"", "<html>caf\xC3\xA9</html>");
  pages.emplace("https://shop.example/none", std::nullopt);
  pages.emplace("https://shop.example/b", "");
  write_page_archive(pages, dir / "out");

  EXPECT_EQ(read(dir / "out" / "index.json"),
            "{\n  \"https://shop.example/a?x=\\\"1\\\"\": \"pages/page-0001.html\",\n"
            "  \"https://shop.example/none\": null,\n"
            "  \"https://shop.example/b\": \"pages/page-0003.html\"\n}\n");
  EXPECT_EQ(read(dir / "out" / "pages" / "page-0001.html"), "<html>caf\xC3\xA9</html>");

  PageArchive archive(dir / "out");
  EXPECT_EQ(archive.size(), 3u);
  auto a = run_awaitable(archive.get("https://shop.example/a?x=\"1\"", 5));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "<html>caf\xC3\xA9</html>");
  EXPECT_EQ(a->charset, "utf-8");
  EXPECT_FALSE(run_awaitable(archive.get("https://shop.example/none", 5)));
  EXPECT_FALSE(run_awaitable(archive.get("https://elsewhere.example/", 5)));
}

TEST_F(PageArchiveTest, ReadsAJsonFile) {
  write(dir / "pages.json", R"({"https://a.example/": "<p>A</p>", "https://b.example/": null})");
  PageArchive archive(dir / "pages.json");
  ASSERT_NE(archive.find("https://a.example/"), nullptr);
  EXPECT_EQ(*archive.find("https://a.example/"), "<p>A</p>");
  EXPECT_EQ(*archive.find("https://b.example/"), std::nullopt);
  EXPECT_EQ(archive.find("https://c.example/"), nullptr);
}

TEST_F(PageArchiveTest, RejectsBadArchives) {
  write(dir / "outside.html", "secret");
  write(dir / "box" / "pages" / "ok.html", "ok");
  fs::create_directory_symlink(dir, dir / "box" / "escape");
  struct Case {
    const char* name;
    std::string index;
    const char* error;  // "value" or "type"
  };
  const Case cases[] = {
      {"absolute name", R"({"https://a/": "/etc/passwd"})", "value"},
      {"parent step", R"({"https://a/": "../outside.html"})", "value"},
      {"parent step inside", R"({"https://a/": "pages/../../outside.html"})", "value"},
      {"symbolic link out", R"({"https://a/": "escape/outside.html"})", "value"},
      {"empty name", R"({"https://a/": ""})", "value"},
      {"missing file", R"({"https://a/": "pages/gone.html"})", "value"},
      {"not JSON", R"({"https://a/": )", "value"},
      {"not an object", R"(["pages/ok.html"])", "type"},
      {"not a name", R"({"https://a/": 7})", "type"},
  };
  for (const auto& c : cases) {
    write(dir / "box" / "index.json", c.index);
    if (std::string(c.error) == "value") {
      EXPECT_THROW(PageArchive{dir / "box"}, quorvant::ValueError) << c.name;
    } else {
      EXPECT_THROW(PageArchive{dir / "box"}, quorvant::TypeError) << c.name;
    }
  }
  write(dir / "box" / "index.json", R"({"https://a/": "pages/ok.html"})");
  EXPECT_EQ(*PageArchive(dir / "box").find("https://a/"), "ok");
  EXPECT_THROW(PageArchive{dir / "nowhere"}, quorvant::ValueError);
}

TEST(PageArchiveCorpus, LoadsTheSharedCorpus) {
  const fs::path corpus = QUORVANT_CORPUS_DIR;
  if (!fs::exists(corpus / "index.json")) GTEST_SKIP() << "no corpus at " << corpus;
  PageArchive archive(corpus);
  EXPECT_EQ(archive.size(), 16u);
  const auto* amazon = archive.find("https://www.amazon.com/Lighting-Fixture-Plaster-Conservatory-Dimmable/dp/B07G2L3JMM");
  ASSERT_NE(amazon, nullptr);
  ASSERT_TRUE(*amazon);
  EXPECT_EQ(**amazon, read(corpus / "pages" / "amazon.html"));
}

}  // namespace
