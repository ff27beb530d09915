// End to end: runs the built quorvant-commerce tool's enrich command.
#include "quorvant/commerce/pipeline/commerce_enricher.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "quorvant/commerce/normalise/url_unwrapper.hpp"
#include "support/http_server.hpp"
#include "support/tool_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Runs the built tool's enrich command as a separate process and checks its exit status, standard
// output, standard error and the files it leaves. Inputs come from the bundled example or are
// written through the fixture's write and path helpers, then an argument string goes to run and
// the output is parsed as JSON or compared by first_difference. Two tests fetch from a loopback
// HTTP server, the bad-input test names no page source, and the rest replay pages given with
// --pages. The expected statuses are 0 for a finished run, even with pages missing, 1 for an
// output that cannot be written and 2 for bad input or options.
const fs::path EXAMPLES = QUORVANT_EXAMPLES_DIR;


using quorvant::testing::slurp;
using quorvant::testing::ToolRun;

// Runs `enrich` with standard input from a file.
class EnrichCli : public quorvant::testing::QuorvantToolTest {
 protected:
  // The shell accepts a redirection in front of the command's words, so args can end with whatever
  // options a test adds. Only stdin_file is quoted here: args goes into the shell text as it is,
  // so callers put their own quotes around paths. The default, /dev/null, ends at once, so a run
  // that reads standard input cannot wait for a terminal.
  [[nodiscard]] ToolRun run(const std::string& args, const std::string& stdin_file = "/dev/null") const {
    return run_shell("<" + quorvant::testing::shell_word(stdin_file) + " enrich " + args);
  }
};

// Empty when equal, else the first line where `a` and `b` differ.
std::string first_difference(const std::string& a, const std::string& b) {
  // Both texts are read in step with getline, which drops the line break. "a" and "a\n" therefore
  // count as equal, while "a\n\n" differs from them by an empty second line. Tests that need equal
  // bytes compare the strings directly.
  std::istringstream sa(a);
  std::istringstream sb(b);
  std::string la;
  std::string lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(sa, la));
    const bool more_b = static_cast<bool>(std::getline(sb, lb));
    if (!more_a && !more_b) return "";
    if (more_a != more_b || la != lb) return "line " + std::to_string(line) + ": " + la + " | " + lb;
  }
}

// The array is returned by value, so a caller can rewrite its links without touching the example.
// A missing "visual_matches" key makes at() throw, which fails the calling test.
json::array example_matches() {
  return json::parse(slurp(EXAMPLES / "matches.json")).at("visual_matches").as_array();
}

// The part of a link after its host ("/path?query").
std::string target_of(const std::string& url) {
  const auto host = url.find("//");
  const auto slash = url.find('/', host + 2);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// The archive is built to mirror the server: the same body for a page that exists, null where the
// server answers 404. Any difference between the two results then comes from the way pages are
// obtained, not from the pages.
TEST_F(EnrichCli, LiveFetchOverLoopbackEqualsTheArchiveReplay) {
  // The example, with every direct link moved to a loopback server that serves
  // the example's pages; the same pages also form an archive to replay.
  const auto index = json::parse(slurp(EXAMPLES / "pages" / "index.json")).as_object();
  // The key leaves out the host because the links all move to one server. This needs targets that
  // are distinct across the example's hosts; two equal ones would share an entry and upset the hit
  // counts below.
  std::map<std::string, std::string> by_target;
  for (const auto& [link, file] : index) {
    // An entry that is not a string has no page file. Leaving it out of the map is what makes the
    // server answer 404 for it.
    if (file.is_string()) by_target[target_of(std::string(link))] = slurp(EXAMPLES / "pages" / file.as_string().c_str());
  }
  // The handler holds by_target by reference. The map is declared before the server, so it is
  // destroyed after it, and it is complete before the server starts.
  const quorvant::testing::HttpServer server([&by_target](const std::string& target) {
    const auto it = by_target.find(target);
    if (it == by_target.end()) return quorvant::testing::Reply{404, "", {}, {}};
    return quorvant::testing::Reply{200, it->second, {{"Content-Type", "text/html; charset=utf-8"}}, {}};
  });
  const std::string base = server.url("");

  json::array matches = example_matches();
  json::object archive;
  for (auto& m : matches) {
    // The example's link can be a wrapper around the real address, while the pages are looked up
    // by the direct link, so it is unwrapped before its target is taken.
    const auto direct = quorvant::commerce::URLUnwrapper::unwrap(std::string(m.at("link").as_string()));
    const auto target = target_of(direct);
    m.as_object()["link"] = base + target;
    auto it = by_target.find(target);
    if (it == by_target.end()) {
      // A null in the archive stands for a page that could not be obtained, the counterpart of the
      // 404.
      archive[base + target] = nullptr;
    } else {
      archive[base + target] = it->second;
    }
  }
  write("matches.json", json::serialize(matches));
  write("archive.json", json::serialize(archive));

  // The replay has to run before the live fetch: the count of 0 after it shows that --pages sends
  // no request, which could not be told once live hits were counted.
  const auto replay = run("'" + path("matches.json").string() + "' --pages '" + path("archive.json").string() + "'");
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(server.total_hits(), 0);
  const auto live = run("'" + path("matches.json").string() + "' --allow-private-network");
  ASSERT_EQ(live.status, 0) << live.err;
  // For the bundled example this is 10 pages and 1 missing one, so 11 requests for 12 matches,
  // because two matches share a page.
  EXPECT_EQ(server.total_hits(), static_cast<int>(by_target.size()) + 1);  // every distinct link once, the missing page too
  EXPECT_EQ(first_difference(live.out, replay.out), "");
  EXPECT_EQ(live.err, "");  // not a terminal: no progress

  const auto result = json::parse(live.out);
  // Matches that share a page still give one item each; only the fetch is shared.
  EXPECT_EQ(result.at("items").as_array().size(), matches.size());
  EXPECT_EQ(result.at("summary").at("total_matches").as_int64(), static_cast<std::int64_t>(matches.size()));

  // The loopback is refused unless allowed: then no page is obtained.
  const auto refused = run("'" + path("matches.json").string() + "'");
  // A refused address counts as a page not obtained, not as a failed run, so the status stays 0
  // and only the output differs.
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.out, live.out);
  // The count has not moved since the live run, so the refusal came before any request reached the
  // server.
  EXPECT_EQ(server.total_hits(), static_cast<int>(by_target.size()) + 1);
}

TEST_F(EnrichCli, BundledExampleWritesCsvJsonAndASummary) {
  // Nothing in the test creates the "out" folder, so the tool has to make it.
  const auto csv = path("out/commerce.csv");
  const auto json_file = path("out/commerce.json");
  const std::string input = "'" + (EXAMPLES / "matches.json").string() + "' --pages '" + (EXAMPLES / "pages").string() + "'";
  const auto files = run(input + " --csv '" + csv.string() + "' --json '" + json_file.string() + "'");
  ASSERT_EQ(files.status, 0) << files.err;
  // Status lines go to standard error; the example's keys are all known.
  EXPECT_EQ(files.out, "");
  // There are 12 matches but 11 pages because the first and sixth records lead to the same one, as
  // checked at the end of the test.
  EXPECT_NE(files.err.find("12 matches, 10 of 11 pages obtained"), std::string::npos) << files.err;
  EXPECT_NE(files.err.find("page types: product"), std::string::npos) << files.err;
  EXPECT_NE(files.err.find("wrote " + fs::weakly_canonical(csv).string()), std::string::npos) << files.err;
  EXPECT_EQ(files.err.find("unknown key"), std::string::npos) << files.err;

  const auto stdout_run = run(input);
  ASSERT_EQ(stdout_run.status, 0) << stdout_run.err;
  // first_difference does not notice one missing final line break, so the added one guards the
  // other direction: a file that already ended in a line break would now show an extra empty line.
  EXPECT_EQ(first_difference(slurp(json_file) + "\n", stdout_run.out), "");
  const auto csv_text = slurp(csv);
  // The count holds as long as no quoted cell contains a line break and the last row ends with
  // one.
  EXPECT_EQ(std::count(csv_text.begin(), csv_text.end(), '\n'), 13);  // header and 12 rows

  // What the example is there to show, match by match.
  const auto items = json::parse(stdout_run.out).at("items").as_array();
  // This must stop the test on failure, since the table below indexes items up to 11.
  ASSERT_EQ(items.size(), 12u);
  struct Expect {
    std::size_t index;
    const char* page_type;
    const char* merchant_category;  // nullptr: absent
  } expected[] = {
      {0, "product", "official_brand"},      {1, "marketplace", "major_marketplace"},
      {2, "product", "official_brand"},      {3, "product", "official_brand"},
      {4, "product", "official_brand"},      {5, "product", "official_brand"},
      {6, "marketplace", "major_marketplace"}, {7, "article", nullptr},
      {8, "social", nullptr},                {9, "portfolio", nullptr},
      {10, "product", "unverified"},         {11, "product", "official_brand"},
  };
  for (const auto& e : expected) {
    const auto& item = items[e.index].as_object();
    EXPECT_EQ(item.at("page_type").as_string(), e.page_type) << "item " << e.index + 1;
    // The key itself has to be missing; a merchant_category that is present with the value null
    // would fail here.
    if (e.merchant_category == nullptr) {
      EXPECT_FALSE(item.contains("merchant_category")) << "item " << e.index + 1;
    } else {
      EXPECT_EQ(item.at("merchant_category").as_string(), e.merchant_category) << "item " << e.index + 1;
    }
  }
  EXPECT_EQ(items[0].at("direct_url"), items[5].at("direct_url"));  // one page, two records
  // original_url keeps the link as the match gave it, and direct_url holds the unwrapped one.
  EXPECT_NE(items[0].at("original_url"), items[0].at("direct_url"));
}

// Parsing on several threads, or capping transfers per host, changes the
// order of work only; on a terminal the run shows its progress.
TEST_F(EnrichCli, JobsAndPerHostKeepTheResultAndATerminalSeesProgress) {
  const std::string input = "'" + (EXAMPLES / "matches.json").string() + "' --pages '" + (EXAMPLES / "pages").string() + "'";
  // The run with one job is the reference that the other settings and the terminal run are
  // compared with.
  const auto serial = run(input + " --jobs 1");
  ASSERT_EQ(serial.status, 0) << serial.err;
  EXPECT_EQ(serial.err, "");  // not a terminal: no progress
  // The empty entry runs with the tool's defaults, so these too must give the serial result.
  for (const std::string extra : {" --jobs 8", " --jobs 3 --per-host 1", ""}) {
    const auto other = run(input + extra);
    ASSERT_EQ(other.status, 0) << extra << other.err;
    EXPECT_EQ(first_difference(serial.out, other.out), "") << extra;
  }
  EXPECT_NE(run(input + " --jobs 0").status, 0);

  // `script` gives the tool a terminal on standard error; its output stays in a file.
  const auto typescript = path("typescript");
  // The tool's standard output is redirected inside the inner command, so only its standard error
  // reaches the terminal that script records. The paths stand in single quotes because the whole
  // command is put in double quotes below; a path with a double quote, a dollar sign or a
  // backquote would break that nesting.
  const std::string inner = std::string("'") + QUORVANT_TOOL + "' enrich " + input + " --jobs 2 >'" +
                            path("tty-out.json").string() + "'";
  // The option -e makes script return the status of the command it ran; without it the check for 0
  // would say nothing about the tool. The option -q leaves script's own start and end messages
  // out.
  const std::string cmd = "script -qec \"" + inner + "\" '" + typescript.string() + "' </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string shown = slurp(typescript);
  EXPECT_NE(shown.find("12/12 matches, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" matches/s, pages "), std::string::npos) << shown;
  EXPECT_EQ(first_difference(serial.out, slurp(path("tty-out.json"))), "");
}

TEST_F(EnrichCli, AnOutputThatCannotBeWrittenFailsWithStatus1) {
  // A regular file in the place of a folder makes creating anything below it fail even for root,
  // which a test based on permissions would not.
  write("blocker", "a file where a folder is needed");
  const auto r = run("'" + (EXAMPLES / "matches.json").string() + "' --pages '" + (EXAMPLES / "pages").string() +
                     "' --json '" + path("blocker/out.json").string() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quorvant-commerce: enrich: "), std::string::npos) << r.err;
  // When the file cannot be written, the result must not land on standard output instead.
  EXPECT_EQ(r.out, "");
}

// Exports write what the path names: a folder is refused before any work,
// "-" and an appending standard output get the bytes the file would hold.
TEST_F(EnrichCli, ExportPathsByKind) {
  const std::string input = "'" + (EXAMPLES / "matches.json").string() + "' --pages '" + (EXAMPLES / "pages").string() + "'";
  fs::create_directories(path("folder"));
  for (const char* option : {"--csv", "--json"}) {
    const auto refused = run(input + " " + option + " '" + path("folder").string() + "'");
    // A folder as the target is refused as a bad option, status 2, unlike the status 1 of a write
    // that fails later.
    EXPECT_EQ(refused.status, 2) << option;
    EXPECT_NE(refused.err.find(path("folder").string()), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  // The refused runs must not leave so much as a temporary file in the folder.
  EXPECT_TRUE(fs::is_empty(path("folder")));

  const auto file = run(input + " --json '" + path("r.json").string() + "' --csv '" + path("r.csv").string() + "'");
  ASSERT_EQ(file.status, 0) << file.err;
  const auto dash = run(input + " --json -");
  ASSERT_EQ(dash.status, 0) << dash.err;
  // The comparison is of whole strings, not through first_difference, because an added or missing
  // final line break matters here.
  EXPECT_EQ(dash.out, slurp(path("r.json")));
  EXPECT_NE(dash.err.find("12 matches"), std::string::npos) << dash.err;  // the summary moves aside

  // The earlier line shows whether the tool appends: opening /dev/stdout in a way that truncates
  // or replaces the file would lose it. The command goes through std::system because run keeps
  // standard output for itself, while this test needs it attached to a file opened with ">>".
  write("app.log", "earlier\n");
  const std::string cmd = std::string("'") + QUORVANT_TOOL + "' enrich " + input + " --csv /dev/stdout >>'" +
                          path("app.log").string() + "' 2>/dev/null </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(path("app.log")), "earlier\n" + slurp(path("r.csv")));
}

TEST_F(EnrichCli, ProfileOptionChoosesTheExtractionRules) {
  // The price stands only in an og:price:amount tag, which the extended profile reads and the
  // standard one does not. The 300 dots make the page long enough to be examined at all.
  const std::string page = "<html><head><meta property=\"og:price:amount\" content=\"30.00\"></head><body><p>" +
                           std::string(300, '.') + "</p></body></html>";
  write("archive.json", json::serialize(json::object{{"https://a.example/products/lamp", page}}));
  write("matches.json", R"([{"title":"Lamp","link":"https://a.example/products/lamp"}])");
  const std::string args = "'" + path("matches.json").string() + "' --pages '" + path("archive.json").string() + "'";
  const auto standard = run(args);
  const auto extended = run(args + " --profile extended");
  ASSERT_EQ(standard.status, 0) << standard.err;
  ASSERT_EQ(extended.status, 0) << extended.err;
  EXPECT_FALSE(json::parse(standard.out).at("items").at(0).as_object().contains("price"));
  EXPECT_EQ(json::parse(extended.out).at("items").at(0).at("price").at("amount").as_double(), 30.0);
  // An unknown profile name is refused; it does not fall back to the standard rules.
  EXPECT_EQ(run(args + " --profile fast").status, 2);
}

TEST_F(EnrichCli, InputFormsGiveTheSameResult) {
  // The null pages keep page content out of the results, so the items depend on the input alone.
  // The third link is not in the archive at all, and the runs are still expected to succeed.
  json::object archive{{"https://a.example/products/lamp", nullptr}, {"https://b.example/blog/lamps", nullptr}};
  write("archive.json", json::serialize(archive));
  const std::string a = R"({"title":"Lamp","link":"https://a.example/products/lamp","price":{"value":"12,50 €","currency":"EUR"},"position":1})";
  const std::string b = R"({"title":"Lamps","link":"https://b.example/blog/lamps","source":"B","in_stock":null})";
  // Escapes, values left alone (nested, of every kind), the price's currency
  // under a null one of the match's own.
  const std::string c =
      R"({"title":"C \"q\"\t\u00e9 \ud800","link":"https://c.example/p?utm_source=s&id=1","position":{"a":[1,{"b":2.5e3}]},)"
      R"("source_icon":null,"price":{"extracted_value":[1.5,NaN],"value":"$3","currency":"USD"},"currency":null,)"
      R"("thumbnail":"https://c.example/t.jpg","in_stock":false})";
  write("array.json", "[" + a + "," + b + "," + c + "]");
  // The matches sit between other keys, one of them with nested empty values, so the reader has to
  // skip whole values on both sides of the list.
  write("object.json", R"({"search_metadata":{"x":[{},[]]},"visual_matches":[)" + a + "," + b + "," + c + R"(],"n":1})");
  // The JSON lines mix a CRLF ending, an empty line and plain LF endings; none of these may add,
  // drop or change a match.
  write("lines.jsonl", a + "\r\n\n" + b + "\n" + c + "\n");
  const std::string pages = " --pages '" + path("archive.json").string() + "'";

  const auto reference = run("'" + path("array.json").string() + "'" + pages);
  ASSERT_EQ(reference.status, 0) << reference.err;
  for (const std::string file : {"object.json", "lines.jsonl"}) {
    const auto r = run("'" + path(file).string() + "'" + pages);
    EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    EXPECT_EQ(first_difference(r.out, reference.out), "") << file;
  }
  // Standard input can be named with "-" or, as in the next run, by giving no input argument. Here
  // it carries JSON lines and there an array, so the form is recognised without a file name.
  const auto from_stdin = run("-" + pages, path("lines.jsonl").string());
  EXPECT_EQ(first_difference(from_stdin.out, reference.out), "");
  const auto implicit_stdin = run(pages, path("array.json").string());
  EXPECT_EQ(first_difference(implicit_stdin.out, reference.out), "");

  const auto items = json::parse(reference.out).at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("price").at("currency").as_string(), "EUR");
  EXPECT_EQ(items[0].at("price").at("amount").as_double(), 12.5);
  // The first match has no source, so the merchant's name falls back to the host of its link.
  EXPECT_EQ(items[0].at("merchant_name").as_string(), "a.example");
  EXPECT_EQ(items[2].at("title").as_string(), "C \"q\" \u00e9 \uFFFD");
  EXPECT_EQ(items[2].at("price").at("currency").as_string(), "USD");
  // The tracking parameter utm_source is dropped from the link, while id stays.
  EXPECT_EQ(items[2].at("direct_url").as_string(), "https://c.example/p?id=1");

  // A key given twice: its last value, at its first place.
  write("twice.json", R"([{"title":"x","link":"https://d.example/","price":{"value":"$1","currency":"EUR"},"price":"$2","title":"D"},)" + a + "]");
  // This file spells out how the doubled keys must be read. The later price "$2" replaces the
  // whole earlier object, so its EUR does not survive, and the amount is 2.0.
  write("twice.jsonl", R"({"title":"D","link":"https://d.example/","price":"$2"})" "\n" + a + "\n");
  const auto twice = run("'" + path("twice.json").string() + "'" + pages);
  const auto once = run("'" + path("twice.jsonl").string() + "'" + pages);
  ASSERT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(first_difference(twice.out, once.out), "");
  EXPECT_EQ(json::parse(twice.out).at("items").at(0).at("price").at("amount").as_double(), 2.0);

  const auto first = run("'" + path("array.json").string() + "'" + pages + " --max-items 1");
  EXPECT_EQ(json::parse(first.out).at("items").as_array().size(), 1u);
  // A negative count leaves out that many matches from the end, so -1 keeps 2 of the 3, as a slice
  // would.
  const auto all_but_last = run("'" + path("array.json").string() + "'" + pages + " --max-items -1");
  EXPECT_EQ(json::parse(all_but_last.out).at("items").as_array().size(), 2u);
  const auto none = run("'" + path("array.json").string() + "'" + pages + " --max-items 0");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(json::parse(none.out).at("items").as_array().empty());
}

// Columns in the messages count from 1 and in bytes: in the invalid UTF-8 case the byte 0xFF is
// the fourteenth of its line. Match numbers also start at 1.
TEST_F(EnrichCli, BadInputNamesTheMatchAndFieldAndWritesNothing) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"([{"title":"a"}])", R"(match 1, "link": expected str)"},
      {R"([{"title":"t","link":"https://a.example/"},{"title":"t","link":"https://b.example/","price":5}])",
       R"(match 2, "price": expected str or None)"},
      {R"([{"title":"t","link":"https://a.example/","title":null}])", R"(match 1, "title": expected str)"},
      {R"([{"title":"t","link":"https://a.example/","in_stock":"yes"}])", R"(match 1, "in_stock": expected bool or None)"},
      {R"([{"title":"t","link":"https://a.example/","thumbnail":["x"]}])", R"(match 1, "thumbnail": expected str or None)"},
      {R"([{"title":"t","link":"https://a.example/","price":{"value":5}}])", R"(match 1, "price.value": expected str or None)"},
      {R"([{"title":"t","link":"http://[::1/x"}])", R"(match 1, "link": )"},
      {R"([1])", "match 1: expected dict"},
      {R"({"visual_matches":{}})", R"("visual_matches": expected list)"},
      {R"("text")", "expected a list of matches"},
      {"{\"title\":\"t\",\"link\":\"https://a.example/\"}\n{\"link\":\n", "line 2, column 9: the JSON text ends too early"},
      {R"([{"link":"https://a.example/"}])", R"(match 1, "title": expected str)"},
      // The reader's own error, where it is, in a pretty-printed file.
      {"[\n  {\"title\": \"t\",\n   \"link\": \"https://a.example/\"\n   \"source\": \"s\"}\n]\n",
       "line 4, column 4: syntax error"},
      {"\xEF\xBB\xBF[]", "line 1, column 1: byte-order mark (U+FEFF) before the JSON text"},
      {"[{\"title\": \"a\xFF\"}]", "line 1, column 14: invalid UTF-8 (byte 0xFF)"},
      // NaN is read as the host reads it: the error is its kind, and one after it is found.
      {R"([{"title": NaN}])", R"(match 1, "title": expected str)"},
      {"[NaN, -Infinity, \"\\ud800\", 1 2]", "line 1, column 30: syntax error"},
      {"[]  x", "line 1, column 5: text after the JSON value"},
      // One line with its line end is one document, not JSON lines.
      {"[{\"title\": \"t\"}]\n", R"(match 1, "link": expected str)"},
  };
  const auto csv = path("out/c.csv");
  const auto json_file = path("out/c.json");
  for (const auto& c : cases) {
    // The same file name serves for arrays, objects and JSON lines, so the form has to come from
    // the content and not from the extension.
    write("in.json", c.input);
    const auto r = run("'" + path("in.json").string() + "' --csv '" + csv.string() + "' --json '" +
                       json_file.string() + "'");
    EXPECT_EQ(r.status, 2) << c.input;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.input << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.input;
    // The folder must not exist even when the first match is good and the second is bad, so the
    // input is checked as a whole before any output is created.
    EXPECT_FALSE(fs::exists(path("out"))) << c.input;
  }
  // Files that cannot be read: the path and the system's reason.
  const auto missing = run("'" + path("nope.json").string() + "'");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("enrich: " + path("nope.json").string() + ": No such file or directory"),
            std::string::npos)
      << missing.err;
  // The empty name gives the fixture's own folder, which exists but cannot be read as a file.
  const auto folder = run("'" + path("").string() + "'");
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.err.find(": Is a directory"), std::string::npos) << folder.err;
}

TEST_F(EnrichCli, UnknownKeysAreWarnedOncePerKey) {
  // The key "stock" occurs in the first two matches and is reported for the first only. "Title" is
  // unknown because names are compared with case. In the last match "cents" and "price.cents"
  // count as two keys, and the key inside "rating" is not reported by itself.
  const std::string matches[] = {
      R"({"title": "a", "link": "https://a.example/", "stock": true})",
      R"({"title": "b", "link": "https://b.example/", "stock": false, "price": {"value": "$5", "amt": 5}})",
      R"({"title": "c", "link": "https://c.example/", "position": 3, "source_icon": "i", "Title": "x"})",
      // A match's own keys are warned about before its price's.
      R"({"price": {"cents": 5}, "title": "d", "link": "https://d.example/", "rating": {"of": [5]}, "cents": 1})",
  };
  write("in.jsonl", matches[0] + "\n" + matches[1] + "\n" + matches[2] + "\n" + matches[3] + "\n");
  write("in.json", "[" + matches[0] + "," + matches[1] + "," + matches[2] + "," + matches[3] + "]");
  // An empty archive keeps the run off the network: the links simply have no page.
  write("pages.json", "{}");
  for (const char* file : {"in.jsonl", "in.json"}) {
    const auto r = run("'" + path(file).string() + "' --pages '" + path("pages.json").string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // Standard error is compared whole, so this also fixes the order of the warnings and shows
    // that no summary is added when the result goes to standard output.
    EXPECT_EQ(r.err,
              "quorvant-commerce: enrich: match 1: unknown key \"stock\" (ignored)\n"
              "quorvant-commerce: enrich: match 2: unknown key \"price.amt\" (ignored)\n"
              "quorvant-commerce: enrich: match 3: unknown key \"Title\" (ignored)\n"
              "quorvant-commerce: enrich: match 4: unknown key \"rating\" (ignored)\n"
              "quorvant-commerce: enrich: match 4: unknown key \"cents\" (ignored)\n"
              "quorvant-commerce: enrich: match 4: unknown key \"price.cents\" (ignored)\n")
        << file;
    EXPECT_EQ(json::parse(r.out).at("items").as_array().size(), 4u) << file;
  }
}

TEST_F(EnrichCli, MaxItemsBeyondTheRangeOfIntegers) {
  write("in.json", R"([{"title": "a", "link": "https://a.example/"}, {"title": "b", "link": "https://b.example/"}])");
  write("pages.json", "{}");
  const std::string args = "'" + path("in.json").string() + "' --pages '" + path("pages.json").string() + "' ";
  // Values too large for an integer type must act like their limits and not wrap or fail: the huge
  // positive one keeps both matches, the huge negative one drops both. "1_0" is read as 10, which
  // keeps both; read as 1 it would keep one.
  for (const auto& [option, items] : {std::pair{"--max-items 123456789012345678901234567890", 2},
                                      std::pair{"--max-items=-123456789012345678901234567890", 0},
                                      std::pair{"--max-items 1_0", 2}}) {
    const auto r = run(args + option);
    ASSERT_EQ(r.status, 0) << option << "\n" << r.err;
    EXPECT_EQ(json::parse(r.out).at("items").as_array().size(), static_cast<std::size_t>(items)) << option;
  }
  const auto bad = run(args + "--max-items 2.5");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("enrich: --max-items: not an integer: 2.5"), std::string::npos) << bad.err;
}

// --fetch-log: one JSON line per distinct link, saying why a page was or was
// not obtained; --timeout and --workers reach the fetches.
TEST_F(EnrichCli, FetchLogSaysHowEachFetchEnded) {
  // The reply depends on the target alone, one target for each outcome. The delay of 2500 ms is
  // longer than the one second given with --timeout, so /slow has to time out, and /utf7 is
  // refused for its charset although its status is 200.
  quorvant::testing::HttpServer server([](const std::string& target) {
    quorvant::testing::Reply reply;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    if (target == "/missing") reply.status = 404;
    if (target == "/utf7") reply.headers = {{"Content-Type", "text/html; charset=utf-7"}};
    if (target == "/slow") reply.delay = std::chrono::milliseconds(2500);
    reply.body = "<title>" + target + "</title>";
    return reply;
  });
  json::array matches;
  // A quote in a link cannot end its JSON text early.
  const std::string forged = server.url("/x\"},{\"link\":\"forged");
  // The link /ok is given twice, so these 6 matches make 5 log lines.
  for (const auto& link : {server.url("/ok"), server.url("/missing"), server.url("/utf7"), server.url("/slow"),
                           server.url("/ok"), forged}) {
    matches.push_back(json::object{{"title", "t"}, {"link", link}});
  }
  write("in.json", json::serialize(matches));
  const auto r = run("'" + path("in.json").string() + "' --allow-private-network --workers 2 --timeout 1 " +
                     "--fetch-log '" + path("log.jsonl").string() + "' --json '" + path("r.json").string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<std::string, std::string>> got;
  std::istringstream lines(slurp(path("log.jsonl")));
  std::string line;
  while (std::getline(lines, line)) {
    // Each line has to parse as a document of its own; a link whose quote was not escaped would
    // make the parse throw or change the link read back.
    const auto o = json::parse(line).as_object();
    got.emplace_back(o.at("link").as_string(), o.at("outcome").as_string());
  }
  // The order is that of each link's first appearance, not of completion: with two workers /slow
  // may end after the link that follows it, yet it stays fourth.
  const std::vector<std::pair<std::string, std::string>> expected{
      {server.url("/ok"), "obtained"},         {server.url("/missing"), "http_status"},
      {server.url("/utf7"), "refused_charset"}, {server.url("/slow"), "timed_out"},
      {forged, "obtained"}};
  EXPECT_EQ(got, expected);
  EXPECT_NE(r.err.find("wrote " + path("log.jsonl").string()), std::string::npos) << r.err;
}

}  // namespace
