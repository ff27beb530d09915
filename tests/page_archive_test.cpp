/*
 * Exercises storing fetched pages in an archive and reading them back. An archive is either a
 * folder, whose index.json maps links to page files under pages/, or a single JSON file mapping
 * links to page texts. The writer adds page files first and names them in the index on commit or
 * at a checkpoint, so an interrupted run leaves an index that still matches its files. The tests
 * damage, swap or interrupt these pieces on disk, then check what the reader returns, skips or
 * refuses, and count files to show that nothing stray remains.
 */
#include "quorvant/commerce/fetch/page_archive.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "quorvant/errors.hpp"
#include "support/run_awaitable.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvant::commerce::PageArchive;
using quorvant::commerce::PageArchiveWriter;
using quorvant::commerce::PageMap;
using quorvant::commerce::write_page_archive;
using quorvant::testing::run_awaitable;
using Page = std::optional<std::string>;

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

// Counts direct entries of any kind, so a subfolder counts as one and a leftover temporary would
// raise the number.
std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class PageArchiveTest : public quorvant::testing::ScratchTest {};

TEST_F(PageArchiveTest, WritesAndReadsBackAFolder) {
  PageMap pages;
  // The quotes in the link must be escaped in the index, and the two bytes of the accented letter
  // must come back unchanged.
  pages.emplace("https://shop.example/a?x=\"1\"", "<html>caf\xC3\xA9</html>");
  // The three entries cover a page with text, a link known to have no page, and a page that is
  // empty; the last two must not be confused.
  pages.emplace("https://shop.example/none", std::nullopt);
  pages.emplace("https://shop.example/b", "");
  write_page_archive(pages, dir() / "out");

  const auto index = boost::json::parse(read(dir() / "out" / "index.json")).as_object();
  EXPECT_EQ(index.at("archive_format_version"), 2);
  const auto& names = index.at("pages").as_object();
  ASSERT_EQ(names.size(), 3U);
  EXPECT_EQ(names.begin()->key(), "https://shop.example/a?x=\"1\"");  // map order
  EXPECT_TRUE(names.at("https://shop.example/none").is_null());
  const std::string a_name(names.at("https://shop.example/a?x=\"1\"").as_string());
  EXPECT_TRUE(a_name.starts_with("pages/")) << a_name;
  EXPECT_EQ(read(dir() / "out" / a_name), "<html>caf\xC3\xA9</html>");

  PageArchive archive(dir() / "out");
  EXPECT_EQ(archive.size(), 3u);
  auto a = run_awaitable(archive.get("https://shop.example/a?x=\"1\"", 5));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "<html>caf\xC3\xA9</html>");
  EXPECT_EQ(a->charset, "utf-8");
  EXPECT_EQ(archive.find("https://shop.example/b"), Page(""));
  // get() gives no page both for a link stored as null and for one the archive does not hold;
  // find() is what tells them apart.
  EXPECT_FALSE(run_awaitable(archive.get("https://shop.example/none", 5)));
  EXPECT_FALSE(run_awaitable(archive.get("https://elsewhere.example/", 5)));
  EXPECT_TRUE(archive.skipped().empty());
}

TEST_F(PageArchiveTest, ReadsAJsonFile) {
  write(dir() / "pages.json",
        R"({"https://a.example/": "<p>A</p>", "https://b.example/": null, "https://a.example/": "<p>A2</p>"})");
  PageArchive archive(dir() / "pages.json");
  EXPECT_EQ(archive.find("https://a.example/"), Page("<p>A2</p>"));  // the last value counts
  // find() returns an optional around a Page that is itself optional. The outer one is set when
  // the link is in the archive, the inner one when it has a page, so a null entry is a set outer
  // value holding nullopt.
  ASSERT_TRUE(archive.find("https://b.example/"));
  EXPECT_EQ(*archive.find("https://b.example/"), std::nullopt);
  EXPECT_EQ(archive.find("https://c.example/"), std::nullopt);
  // The repeated link counts once.
  EXPECT_EQ(archive.size(), 2U);
}

TEST_F(PageArchiveTest, RejectsBadArchives) {
  // This file exists and is readable, so the cases that point to it are refused because it lies
  // outside the folder, not because it is missing.
  write(dir() / "outside.html", "secret");
  write(dir() / "box" / "pages" / "ok.html", "ok");
  ASSERT_EQ(::mkfifo((dir() / "box" / "pages" / "fifo").c_str(), 0600), 0);
  // The link leads back to the parent of box, so escape/outside.html contains no ".." and only
  // resolving the link shows that it leaves the folder.
  fs::create_directory_symlink(dir(), dir() / "box" / "escape");
  struct Case {
    const char* name;
    std::string index;  // empty: index.json is a folder
    const char* error;  // "value" or "type"
  };
  const Case cases[] = {
      {"absolute name", R"({"https://a/": "/etc/passwd"})", "value"},
      {"parent step", R"({"https://a/": "../outside.html"})", "value"},
      {"parent step inside", R"({"https://a/": "pages/../../outside.html"})", "value"},
      {"symbolic link out", R"({"https://a/": "escape/outside.html"})", "value"},
      {"empty name", R"({"https://a/": ""})", "value"},
      {"missing file", R"({"https://a/": "pages/gone.html"})", "value"},
      {"page is a FIFO", R"({"https://a/": "pages/fifo"})", "value"},
      {"page is a folder", R"({"https://a/": "pages"})", "value"},
      {"not JSON", R"({"https://a/": )", "value"},
      {"newer format", R"({"archive_format_version": 3, "pages": {}})", "value"},
      {"index is a folder", "", "value"},
      {"not an object", R"(["pages/ok.html"])", "type"},
      {"not a name", R"({"https://a/": 7})", "type"},
  };
  for (const auto& c : cases) {
    // remove_all, because the case before may have left index.json as either a file or a folder.
    fs::remove_all(dir() / "box" / "index.json");
    if (c.index.empty()) {
      fs::create_directory(dir() / "box" / "index.json");
    } else {
      write(dir() / "box" / "index.json", c.index);
    }
    // Bad content, paths and file kinds raise ValueError; JSON that parses but has the wrong type
    // in some place raises TypeError.
    if (std::string(c.error) == "value") {
      EXPECT_THROW(PageArchive{dir() / "box"}, quorvant::ValueError) << c.name;
    } else {
      EXPECT_THROW(PageArchive{dir() / "box"}, quorvant::TypeError) << c.name;
    }
  }
  // The same folder loads once its index is good, so the refusals above came from the index and
  // not from the FIFO or the link lying in the folder.
  fs::remove_all(dir() / "box" / "index.json");
  write(dir() / "box" / "index.json", R"({"https://a/": "pages/ok.html"})");
  EXPECT_EQ(*PageArchive(dir() / "box").find("https://a/"), "ok");
  EXPECT_THROW(PageArchive{dir() / "nowhere"}, quorvant::ValueError);

  // Neither an archive path nor an index that is a FIFO is waited on.
  fs::remove(dir() / "box" / "index.json");
  // No process writes to this FIFO, so a plain blocking open for reading would hang the test
  // rather than fail it.
  ASSERT_EQ(::mkfifo((dir() / "box" / "index.json").c_str(), 0600), 0);
  EXPECT_THROW(PageArchive{dir() / "box"}, quorvant::ValueError);
  EXPECT_THROW(PageArchive{dir() / "box" / "index.json"}, quorvant::ValueError);
}

// One entry that cannot be read costs that entry, never the archive.
TEST_F(PageArchiveTest, ABadEntryCostsOnlyThatEntry) {
  write(dir() / "box" / "pages" / "ok.html", "ok");
  struct Case {
    const char* name;
    std::string index;
    const char* why;
  };
  // In each case the bad entry comes first and a good one follows, which shows that reading goes
  // on past the damage. In the first case \xC3 opens a two-byte UTF-8 sequence, but "(" cannot
  // continue it.
  const Case cases[] = {
      {"invalid UTF-8 link", "{\"https://a/\xC3(\": \"pages/ok.html\", \"https://b/\": \"pages/ok.html\"}",
       "link holds invalid UTF-8"},
      {"lone surrogate in a link", R"({"https://a/\ud800": null, "https://b/": "pages/ok.html"})",
       "link holds a lone surrogate"},
      {"lone low surrogate", R"({"https://a/\udc00x": null, "https://b/": "pages/ok.html"})",
       "link holds a lone surrogate"},
      {"high surrogate before a plain escape", R"({"https://a/\ud800\u0041": null, "https://b/": "pages/ok.html"})",
       "link holds a lone surrogate"},
      {"lone surrogate in a name", R"({"https://a/": "pages/\ud83d.html", "https://b/": "pages/ok.html"})",
       "value holds a lone surrogate"},
      {"current format",
       R"({"archive_format_version": 2, "pages": {"https://a/\ud800": null, "https://b/": "pages/ok.html"}})",
       "link holds a lone surrogate"},
  };
  for (const auto& c : cases) {
    write(dir() / "box" / "index.json", c.index);
    PageArchive archive(dir() / "box");
    // A skipped entry is not counted, even where its value was a plain null.
    EXPECT_EQ(archive.size(), 1U) << c.name;
    EXPECT_EQ(archive.find("https://b/"), Page("ok")) << c.name;
    ASSERT_EQ(archive.skipped().size(), 1U) << c.name;
    EXPECT_NE(archive.skipped()[0].find(c.why), std::string::npos) << c.name << ": " << archive.skipped()[0];
    // Entries are numbered from 1, and the message still shows the readable start of the link.
    EXPECT_TRUE(archive.skipped()[0].starts_with("entry 1 (https://a/")) << archive.skipped()[0];
  }
  // A surrogate pair is one character; a page text with a lone surrogate
  // costs its entry in a JSON file too.
  write(dir() / "pages.json", R"({"https://a/\ud83d\ude00": "<p>\ud800</p>", "https://b/\ud83d\ude00": "<p>B</p>"})");
  PageArchive file(dir() / "pages.json");
  EXPECT_EQ(file.find("https://b/\xF0\x9F\x98\x80"), Page("<p>B</p>"));
  EXPECT_EQ(file.size(), 1U);
  EXPECT_EQ(file.skipped().size(), 1U);
}

// The member is opened once beneath the folder and checked as opened: a link
// swapped in for a page, during loading or after, is never followed out.
TEST_F(PageArchiveTest, SwappedInLinksAreNotFollowed) {
  write(dir() / "outside.html", "secret");
  write(dir() / "box" / "pages" / "p.html", "page");
  write(dir() / "box" / "index.json", R"({"https://a/": "pages/p.html"})");
  const PageArchive loaded(dir() / "box");
  const fs::path member = dir() / "box" / "pages" / "p.html";
  fs::remove(member);
  fs::create_symlink(dir() / "outside.html", member);
  // The archive was loaded while the page was still a regular file, so this throw shows that
  // find() opens the file at look-up and checks it again.
  EXPECT_THROW((void)loaded.find("https://a/"), quorvant::ValueError);

  std::atomic<bool> stop{false};
  // The thread keeps flipping the member between a regular page and a link to the outside file.
  // Each version is prepared under another name and renamed over the member, so the reader finds
  // one or the other and no gap between them.
  std::thread swapper([&] {
    const fs::path staged = dir() / "box" / "pages" / "staged";
    for (bool link = false; !stop; link = !link) {
      std::error_code ec;
      // Needed when a rename failed: writing to a staged link that was left behind would go
      // through it and overwrite outside.html.
      fs::remove(staged, ec);
      if (link) {
        fs::create_symlink(dir() / "outside.html", staged, ec);
      } else {
        write(staged, "page");
      }
      fs::rename(staged, member, ec);
    }
  });
  int served_outside = 0;
  // Repeating load and look-up lets the swap fall at different moments: before loading, between
  // loading and find(), or within either of them.
  for (int i = 0; i < 400; ++i) {
    try {
      const PageArchive archive(dir() / "box");
      // Reading "page" and being refused are both acceptable outcomes; only the outside file's
      // text counts against the reader.
      if (archive.find("https://a/") == Page("secret")) ++served_outside;
    } catch (const quorvant::ValueError&) {
      // refused: right whenever the link was in place
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(served_outside, 0);
}

// An archive is replaced as a whole or not at all.
TEST_F(PageArchiveTest, WriterReplacesTheArchiveWholeOrNotAtAll) {
  PageMap first;
  first.emplace("https://a/", "A1");
  first.emplace("https://b/", "B1");
  write_page_archive(first, dir() / "out");
  const std::string old_index = read(dir() / "out" / "index.json");
  ASSERT_EQ(count_files(dir() / "out" / "pages"), 2U);
  {
    // The scope ends without commit(), so the destructor has to remove the files written for A2
    // and C2 while the old index and its two files stay.
    PageArchiveWriter failing(dir() / "out");
    failing.add("https://a/", "A2");
    failing.add("https://c/", "C2");
    // destroyed before commit, as when a write fails or the run stops
  }
  EXPECT_EQ(read(dir() / "out" / "index.json"), old_index);
  EXPECT_EQ(count_files(dir() / "out" / "pages"), 2U);
  EXPECT_EQ(PageArchive(dir() / "out").find("https://a/"), Page("A1"));

  // This name follows the writer's own naming pattern, so it may be cleaned up as an orphan,
  // whereas notes.html does not and must survive.
  write(dir() / "out" / "pages" / "r0badf00d-7.html", "left by a killed run");
  write(dir() / "out" / "pages" / "notes.html", "the user's own");
  PageArchiveWriter next(dir() / "out");
  next.add("https://c/", "C3");
  next.add("https://a/", "A3");
  // The order given to commit() decides the order in the index: c was added first, yet a is listed
  // first.
  const std::vector<std::string> order{"https://a/", "https://c/"};
  next.commit(order);
  const PageArchive archive(dir() / "out");
  EXPECT_EQ(archive.entries()[0].first, "https://a/");
  EXPECT_EQ(archive.find("https://a/"), Page("A3"));
  // The new archive replaces the old one instead of merging with it, so a link that was not added
  // again is gone.
  EXPECT_EQ(archive.find("https://b/"), std::nullopt);
  // Files the new index no longer names are gone, and so are the writer's own
  // orphans; other files stay.
  EXPECT_EQ(count_files(dir() / "out" / "pages"), 3U);
  // The three files are the pages for a and c plus this one.
  EXPECT_TRUE(fs::exists(dir() / "out" / "pages" / "notes.html"));
  EXPECT_EQ(count_files(dir() / "out"), 2U);            // index.json and pages/, no temporary
}

// A write that fails half-way (here: past a file-size limit, as on a full
// disk) leaves the previous archive exactly as it was, without new files.
TEST_F(PageArchiveTest, AFailedWriteKeepsThePreviousArchive) {
  PageMap first;
  first.emplace("https://a/", "A1");
  write_page_archive(first, dir() / "out");
  const std::string old_index = read(dir() / "out" / "index.json");
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The small page A2 fits under 4096 bytes and the big one does not. The failure can thus come
    // after a new file is complete, and that file has to be removed as well.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    PageMap next;
    next.emplace("https://a/", "A2");
    next.emplace("https://big/", std::string(100000, 'x'));
    try {
      write_page_archive(next, dir() / "out");
    } catch (const fs::filesystem_error&) {
      ::_exit(3);  // the failure reached the caller
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read(dir() / "out" / "index.json"), old_index);
  // One file is left, the page of the first archive.
  EXPECT_EQ(count_files(dir() / "out" / "pages"), 1U);
  EXPECT_EQ(count_files(dir() / "out"), 2U);
  EXPECT_EQ(PageArchive(dir() / "out").find("https://a/"), Page("A1"));
}

TEST_F(PageArchiveTest, WriterNeverWritesThroughLinksInTheFolder) {
  write(dir() / "outside" / "index.json", "theirs");
  fs::create_directories(dir() / "out");
  fs::create_symlink(dir() / "outside" / "index.json", dir() / "out" / "index.json");
  fs::create_directory_symlink(dir() / "outside", dir() / "out" / "pages");
  // A linked pages folder is refused on construction, before any page could be written through it.
  EXPECT_THROW(PageArchiveWriter{dir() / "out"}, quorvant::ValueError);

  // Removes the link only; the folder it points to stays.
  fs::remove(dir() / "out" / "pages");
  // The linked index.json does not stop the writer: commit() replaces the link itself, so the file
  // it pointed to keeps its text.
  PageArchiveWriter writer(dir() / "out");
  writer.add("https://a/", "A");
  writer.add("https://bad/\xC3(", "B");  // not stored: the index must stay readable
  writer.commit();
  EXPECT_EQ(writer.skipped().size(), 1U);
  EXPECT_EQ(read(dir() / "outside" / "index.json"), "theirs");
  EXPECT_FALSE(fs::is_symlink(dir() / "out" / "index.json"));
  const PageArchive archive(dir() / "out");
  EXPECT_EQ(archive.size(), 1U);
  // The writer left the bad link out, so the reader has nothing to skip.
  EXPECT_TRUE(archive.skipped().empty());
}

TEST_F(PageArchiveTest, ResumeKeepsEarlierPagesAndCheckpoints) {
  PageMap first;
  first.emplace("https://a/", "A1");
  first.emplace("https://b/", std::nullopt);
  write_page_archive(first, dir() / "out");
  {
    // With `true` the writer starts from the entries already in the archive instead of an empty
    // set.
    PageArchiveWriter resumed(dir() / "out", true);
    EXPECT_TRUE(resumed.have_page("https://a/"));
    // An entry stored as null does not count as a page, so a resumed run can still supply one, as
    // the next line does.
    EXPECT_FALSE(resumed.have_page("https://b/"));
    resumed.add("https://b/", "B2");
    // With the page for b these make 1000 additions, which sets off the checkpoint; the late page
    // is number 1001 and comes after it.
    for (int i = 0; i < 999; ++i) resumed.add("https://n/" + std::to_string(i), "N");
    resumed.add("https://late/", "L");  // after the checkpoint: lost with the run
    // interrupted: never committed
  }
  const PageArchive after(dir() / "out");
  EXPECT_EQ(after.find("https://a/"), Page("A1"));
  EXPECT_EQ(after.find("https://b/"), Page("B2"));  // saved by the checkpoint
  EXPECT_EQ(after.find("https://late/"), std::nullopt);
  // 1001 is a, b and the 999 numbered links.
  EXPECT_EQ(after.size(), 1001U);
  // b has a page by now, so each of the 1001 entries has its own file.
  EXPECT_EQ(count_files(dir() / "out" / "pages"), 1001U);  // the late page's file is removed
}

TEST(PageArchiveCorpus, LoadsTheSharedCorpus) {
  const fs::path corpus = QUORVANT_CORPUS_DIR;
  // The corpus folder is fixed at build time and may be absent, in which case the test is skipped
  // rather than failed.
  if (!fs::exists(corpus / "index.json")) GTEST_SKIP() << "no corpus at " << corpus;
  PageArchive archive(corpus);
  EXPECT_EQ(archive.size(), 16u);
  const auto amazon = archive.find("https://www.amazon.com/Lighting-Fixture-Plaster-Conservatory-Dimmable/dp/B07G2L3JMM");
  ASSERT_TRUE(amazon);
  // The first check is that the link is known, this one that it has a page; both must hold before
  // the double dereference below.
  ASSERT_TRUE(*amazon);
  EXPECT_EQ(**amazon, read(corpus / "pages" / "amazon.html"));
}

}  // namespace
