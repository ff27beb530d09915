/*
 * Runs the CSV and JSON exporters against real files and checks both the path they return and the
 * bytes they leave. Expected bytes come from literals, stored fixture files or the model's own
 * rendering. The tests share a fixture that makes a fresh directory the working directory, so
 * relative paths land there and counting its entries shows whether an export left anything behind.
 */
#include "quorvant/commerce/export/commerce_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commerce_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvant::commerce::export_commerce_to_csv;
using quorvant::commerce::export_commerce_to_json;
using quorvant::models::CommerceIntelligence;

// Fifteen columns, so every expected row below holds fourteen separating commas, empty cells
// included.
constexpr const char* HEADER =
    "Match Score,Relevance,Page Type,Brand,SKU,Condition,Title,Price Amount,Currency,Stock Status,"
    "Merchant Name,Merchant Category,Direct URL,Original URL,Primary Image URL\r\n";

// Binary mode keeps CR LF and a lone CR as written. A file that cannot be opened reads as an empty
// string, just like an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test works in a fresh directory, which is also the working directory.
class ExportTest : public quorvant::testing::ScratchTest {
 protected:
  // The working directory belongs to the whole process, so the old one is saved before the change
  // and put back in TearDown.
  void SetUp() override {
    ScratchTest::SetUp();
    old_cwd_ = fs::current_path();
    fs::current_path(dir());
  }
  void TearDown() override {
    // Leave the scratch directory before the base class tears down, so the process is not standing
    // in it at that point.
    fs::current_path(old_cwd_);
    ScratchTest::TearDown();
  }
  fs::path old_cwd_;
};

TEST_F(ExportTest, CsvMatchesTheFixtureByteForByte) {
  const fs::path written = export_commerce_to_csv(quorvant::testing::sample_result(), dir() / "result.csv");
  // The exporter returns a resolved path, while dir() may itself run through a symbolic link;
  // canonical() makes the two comparable.
  EXPECT_EQ(written, fs::canonical(dir()) / "result.csv");
  EXPECT_EQ(read_file(written), read_file(QUORVANT_TEST_DATA "/export/result.csv"));
}

TEST_F(ExportTest, CsvCellsFollowTheColumnRules) {
  const std::string csv = read_file(export_commerce_to_csv(quorvant::testing::sample_result(), "r.csv"));
  // Quoting only where needed, inner quotes doubled, CR LF after every row.
  EXPECT_NE(csv.find(",\"Lamp \"\"Ö\"\", brass\n2-pack\",1299.5,EUR,"), std::string::npos);
  // The comma inside the URL is what forces the quotes here.
  EXPECT_NE(csv.find(",\"https://shop.example/p?ids=1,2\","), std::string::npos);
  // No price, no relevance, empty brand: empty cells; a score of 0 is "0%".
  EXPECT_NE(csv.find("\r\n0%,,uncategorized,,,,Plain,,,,,,https://b.example/,https://b.example/,\r\n"),
            std::string::npos);
  // Formula-like texts get an apostrophe; the negative amount stays a number.
  EXPECT_NE(csv.find("\r\n100%,medium,marketplace,'\tTab,'+1,used,\"'=HYPERLINK(\"\"http://evil.example\"\")\","
                     "-3.0,USD,out_of_stock,'-5,unverified,'@x,https://c.example/,\r\n"),
            std::string::npos);
  // Searching the whole text is enough, because the sample holds these words in no other field;
  // the primary image is p.jpg.
  EXPECT_EQ(csv.find("Free"), std::string::npos);  // shipping_info and thumbnail are not exported
  EXPECT_EQ(csv.find("t.jpg"), std::string::npos);
  EXPECT_TRUE(csv.ends_with("\r\n"));
}

TEST_F(ExportTest, EmptyResultGivesTheHeaderAlone) {
  EXPECT_EQ(read_file(export_commerce_to_csv(CommerceIntelligence{}, "empty.csv")), HEADER);
}

TEST_F(ExportTest, WholeNumberAmountKeepsAFraction) {
  CommerceIntelligence result;
  result.items.resize(1);
  // The cell comes from the amount, not the raw text "$20", and is written as 20.0 rather than 20.
  result.items[0].price = quorvant::models::NormalizedPrice{"$20", 20.0, "USD"};
  // A leading CR calls for both treatments: the apostrophe goes in front of it, and the cell is
  // quoted because it holds a line break character.
  result.items[0].title = "\rCarriage";
  const std::string csv = read_file(export_commerce_to_csv(result, "n.csv"));
  EXPECT_EQ(csv, std::string(HEADER) + "0%,,uncategorized,,,,\"'\rCarriage\",20.0,USD,,,,,,\r\n");
}

TEST_F(ExportTest, RelativePathIsReturnedAbsoluteAndDirectoriesAreCreated) {
  const fs::path written = export_commerce_to_json(CommerceIntelligence{}, "a/b/../c/out.json");
  EXPECT_TRUE(written.is_absolute());
  EXPECT_EQ(written, fs::canonical(dir()) / "a" / "c" / "out.json");
  EXPECT_TRUE(fs::is_regular_file(written));
  EXPECT_FALSE(fs::exists(dir() / "a" / "b"));  // ".." is resolved before directories are made
  EXPECT_EQ(read_file(written), CommerceIntelligence{}.model_dump_json(2, true));
}

// The link is in the directory part of the path, so the returned path names real/x.csv and not
// link/x.csv.
TEST_F(ExportTest, SymbolicLinksAreResolved) {
  fs::create_directories(dir() / "real");
  fs::create_directory_symlink(dir() / "real", dir() / "link");
  const fs::path written = export_commerce_to_csv(CommerceIntelligence{}, "link/x.csv");
  EXPECT_EQ(written, fs::canonical(dir() / "real") / "x.csv");
  EXPECT_TRUE(fs::is_regular_file(dir() / "real" / "x.csv"));
}

TEST_F(ExportTest, DanglingLinkIsFollowedToItsTarget) {
  // Two links in a row, neither with an existing target: out.json leads to dangling/out.json, and
  // dangling leads to missing/dir. Both targets are relative, so they count from the directory
  // that holds the link. The export has to create missing/dir before it can write.
  fs::create_directory_symlink("missing/dir", dir() / "dangling");
  fs::create_symlink("dangling/out.json", dir() / "out.json");
  const fs::path written = export_commerce_to_json(CommerceIntelligence{}, "out.json");
  EXPECT_EQ(written, fs::canonical(dir()) / "missing" / "dir" / "out.json");
  // The link must survive; writing a regular file over it would leave the real target absent.
  EXPECT_TRUE(fs::is_symlink(dir() / "out.json"));
  EXPECT_TRUE(fs::is_regular_file(written));
}

TEST_F(ExportTest, JsonIsTheIndentedRenderingWithoutTrailingNewline) {
  // The directory "deep" does not exist yet, so the JSON export creates it for an absolute path
  // too.
  const fs::path written = export_commerce_to_json(quorvant::testing::sample_result(), dir() / "deep" / "r.json");
  EXPECT_EQ(read_file(written), read_file(QUORVANT_TEST_DATA "/export/result.json"));
}

TEST_F(ExportTest, ExistingFileIsReplacedWithoutLeftovers) {
  { std::ofstream(dir() / "out.csv") << std::string(10000, 'x'); }
  (void)export_commerce_to_csv(CommerceIntelligence{}, "out.csv");
  // The mode is narrowed between two exports, so the second one has to carry it over to the new
  // content. A file made with ordinary default permissions would usually be readable by others and
  // fail the check below.
  fs::permissions(dir() / "out.csv", fs::perms::owner_read | fs::perms::owner_write);
  (void)export_commerce_to_csv(CommerceIntelligence{}, "out.csv");
  // The header is far shorter than the 10000 bytes first in the file, so any old tail left behind
  // would show here.
  EXPECT_EQ(read_file(dir() / "out.csv"), HEADER);
  EXPECT_EQ(fs::status(dir() / "out.csv").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file remains
}

// Results too large to keep in memory spill their items to a scratch file;
// the bytes stay those of the whole rendering, on a file or a descriptor.
TEST_F(ExportTest, LargeJsonExportSpoolsAndKeepsTheBytes) {
  CommerceIntelligence result = quorvant::testing::sample_result();
  // A copy, because result.items grows in the loop; the modulus stays at the three original items.
  const auto sample = result.items;
  for (int i = 0; i < 2000; ++i) {
    auto item = sample[static_cast<std::size_t>(i) % sample.size()];
    // The filler alone is 2000 times 1000, or 2,000,000 bytes, just under the 2,097,152 asserted
    // below. Field names and the other values carry the text over that mark.
    item.title += std::string(1000, 'a' + static_cast<char>(i % 26));
    result.items.push_back(std::move(item));
  }
  const std::string expected = result.model_dump_json(2, true);
  ASSERT_GT(expected.size(), 2U << 20);

  EXPECT_EQ(read_file(export_commerce_to_json(result, "big.json")), expected);
  // The export gets a path such as /dev/fd/5 for a descriptor that is already open. With O_APPEND
  // each write goes to the end of log.json, so the bytes must arrive once and in order.
  const int fd = ::open((dir() / "log.json").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  (void)export_commerce_to_json(result, "/dev/fd/" + std::to_string(fd));
  ::close(fd);
  EXPECT_EQ(read_file(dir() / "log.json"), expected);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++entries;
  // The two entries are big.json and log.json.
  EXPECT_EQ(entries, 2);  // no scratch file remains
}

TEST_F(ExportTest, IoFailuresPropagate) {
  { std::ofstream(dir() / "file") << "x"; }
  // A regular file stands where a directory is needed, so the parent cannot be created.
  EXPECT_THROW((void)export_commerce_to_csv(CommerceIntelligence{}, "file/out.csv"), fs::filesystem_error);
  fs::create_directories(dir() / "taken");
  // Here the target itself is an existing directory, which must be refused and left in place.
  EXPECT_THROW((void)export_commerce_to_json(CommerceIntelligence{}, "taken"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(dir() / "taken"));
  EXPECT_EQ(read_file(dir() / "file"), "x");
}

}  // namespace
