// End to end: enrich --report, and the report command on saved results.
#include "quorvant/commerce/export/html_report.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/tool_run.hpp"

namespace {

using quorvant::testing::shell_word;
using quorvant::testing::slurp;

const std::string EXAMPLES = QUORVANT_EXAMPLES_DIR;

class ReportCli : public quorvant::testing::QuorvantToolTest {
 protected:
  // The second argument becomes the tool's standard input, which matters when a command names - as
  // its source.
  [[nodiscard]] quorvant::testing::ToolRun tool(const std::string& args, const std::string& input = "") const {
    return run(args, input);
  }
  // Quotes a path in the test's folder for use in a command line. File reads and expected messages
  // take path() without the quoting. An empty name gives the folder itself, which the tests use to
  // provoke "Is a directory".
  [[nodiscard]] std::string p(const std::string& name) const { return shell_word(path(name).string()); }
};

// A saved result gives the same report and CSV as the run that produced it.
TEST_F(ReportCli, SavedResultGivesTheRunsReportAndCsv) {
  // One run writes the JSON, the CSV and the report from the same results. The report is made
  // offline so that it can be compared with the offline one made from r.json below.
  const auto enrich = tool("enrich " + shell_word(EXAMPLES + "/matches.json") + " --pages " +
                           shell_word(EXAMPLES + "/pages") + " --json " + p("r.json") + " --csv " + p("run.csv") +
                           " --report " + p("run.html") + " --report-offline");
  ASSERT_EQ(enrich.status, 0) << enrich.err;
  EXPECT_NE(enrich.err.find("wrote " + path("run.html").string() + "\n"), std::string::npos) << enrich.err;

  const auto report = tool("report " + p("r.json") + " --html " + p("saved.html") + " --offline --csv " + p("saved.csv"));
  ASSERT_EQ(report.status, 0) << report.err;
  // Here the whole of standard error is compared, so the HTML line must come before the CSV line
  // and nothing else may appear.
  EXPECT_EQ(report.err, "wrote " + path("saved.html").string() + "\nwrote " + path("saved.csv").string() + "\n");
  // Byte equality means the saved JSON has to carry everything the report and the CSV show; a
  // field lost or rounded on the way would make them differ.
  EXPECT_EQ(slurp(path("saved.html")), slurp(path("run.html")));
  EXPECT_EQ(slurp(path("saved.csv")), slurp(path("run.csv")));
  EXPECT_NE(slurp(path("run.html")).find("<article class=\"card\" id=\"match-12\">"), std::string::npos);

  // Standard input, and the online form (images loaded).
  const auto piped = tool("report - --html " + p("online.html"), slurp(path("r.json")));
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(slurp(path("online.html")).find("<img src=\"https://"), std::string::npos);

  // The report on standard output; the status line then on standard error.
  const auto out = tool("report " + p("r.json") + " --html - --offline");
  ASSERT_EQ(out.status, 0) << out.err;
  // Standard output must hold the report and nothing more, which is why the status line goes to
  // the other stream.
  EXPECT_EQ(out.out, slurp(path("saved.html")));
  EXPECT_EQ(out.err, "wrote -\n");
}

// Status 2 stands for bad usage or unusable input. The one case with status 1 has a proper input
// but an output path that runs through ok.json, a plain file, as if it were a folder.
TEST_F(ReportCli, RefusesWhatItCannotUse) {
  // The title is a number where a string is expected. The message must lead to the value by its
  // path, items[0].title.
  write("bad.json", R"({"summary": {"total_matches": 1, "currency": "USD", "priced_matches": 0,
    "in_stock_matches": 0, "product_pages": 0}, "items": [{"title": 5}]})");
  write("ok.json", R"({"summary": {"total_matches": 0, "currency": "USD", "priced_matches": 0,
    "in_stock_matches": 0, "product_pages": 0}, "items": []})");
  struct Case {
    std::string args;
    int status;
    std::string message;  // part of standard error
  } cases[] = {
      {"report " + p("ok.json"), 2, "report: nothing to write: give --html FILE or --csv FILE"},
      {"report " + p("missing.json") + " --csv " + p("x.csv"), 2, "missing.json: cannot read: No such file or directory"},
      {"report " + p("bad.json") + " --csv " + p("x.csv"), 2, "bad.json: items[0].title: expected str"},
      {"report " + p("ok.json") + " --html " + p("ok.json") + "/x.html", 1, "report: "},
      {"report " + p("ok.json") + " --csv " + p(""), 2, "Is a directory"},
  };
  for (const auto& c : cases) {
    const auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // A refused command leaves standard output empty, so a caller that pipes it gets no partial
    // data.
    EXPECT_EQ(r.out, "") << c.args;
  }
  // Option errors are usage errors.
  EXPECT_EQ(tool("report " + p("ok.json") + " --offline --csv " + p("x.csv")).status, 2);
  // The offline switch qualifies a report, so it is refused when no report is asked for.
  EXPECT_EQ(tool("enrich " + p("ok.json") + " --report-offline").status, 2);
  const auto folder = tool("enrich " + shell_word(EXAMPLES + "/matches.json") + " --pages " +
                           shell_word(EXAMPLES + "/pages") + " --report " + p(""));
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.err.find("Is a directory"), std::string::npos) << folder.err;
}

}  // namespace
