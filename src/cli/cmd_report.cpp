// report: a saved JSON result (what enrich --json writes) turned into an HTML
// report or a CSV file without enriching again.
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "process.hpp"
#include "quorvant/commerce/export/commerce_export.hpp"
#include "quorvant/commerce/export/commerce_import.hpp"
#include "quorvant/commerce/export/html_report.hpp"
#include "quorvant/platform/output_file.hpp"

namespace quorvant::cli {

namespace {

constexpr std::string_view COMMAND = "report";

struct ReportOptions {
  std::string file;
  std::string html;
  std::string csv;
  bool offline = false;
};

// A lone - reads standard input to its end into one string before parsing; other values are opened
// as paths. Exceptions are left to run_report, which turns them into a status line and an exit
// status.
models::CommerceIntelligence read_result(const std::string& file) {
  if (file == "-") {
    return commerce::parse_commerce_json(
        std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()));
  }
  return commerce::load_commerce_from_json(file);
}

int run_report(const ReportOptions& opt) {
  // An option that was not given leaves its string empty, so empty means "not asked for" both here
  // and in the checks below.
  if (opt.html.empty() && opt.csv.empty()) {
    status_line(COMMAND, "nothing to write: give --html FILE or --csv FILE");
    return exit_status::USAGE;
  }
  // Output paths that name a folder (or a socket, a block device) are refused
  // before the input is read.
  for (const std::string* out : {&opt.html, &opt.csv}) {
    if (out->empty()) continue;
    try {
      platform::check_output_path(*out);
    } catch (const platform::RefusedOutput& e) {
      status_line(COMMAND, *out + ": " + e.code().message());
      return exit_status::USAGE;
    }
  }
  models::CommerceIntelligence result;
  // Only these two kinds of failure are worded here. Another std::exception passes through the
  // callback to run in main.cpp, which prints its message and also returns USAGE.
  try {
    result = read_result(opt.file);
  } catch (const std::filesystem::filesystem_error& e) {
    status_line(COMMAND, opt.file + ": cannot read: " + e.code().message());
    return exit_status::USAGE;
  } catch (const commerce::ResultFormatError& e) {
    status_line(COMMAND, opt.file + ": " + e.what());
    return exit_status::USAGE;
  }
  try {
    // Paths are collected first and announced after both exports, so if the CSV export throws, an
    // HTML report already made gets no "wrote" line and the run ends in FAILURE.
    std::vector<std::filesystem::path> written;
    if (!opt.html.empty()) written.push_back(commerce::export_commerce_to_html(result, opt.html, opt.offline));
    if (!opt.csv.empty()) written.push_back(commerce::export_commerce_to_csv(result, opt.csv));
    // Status lines: standard output is left to the data.
    for (const auto& p : written) std::cerr << "wrote " << p.string() << '\n';
  } catch (const std::exception& e) {
    status_line(COMMAND, e.what());
    return exit_status::FAILURE;
  }
  return exit_status::SUCCESS;
}

}  // namespace

void add_report_command(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("report", "Turn a saved JSON result into an HTML report or a CSV file");
  // CLI11 keeps references to these fields and fills them during app.parse, after this function
  // has returned. The callback's copy of the shared_ptr keeps them alive until then; ctx is held
  // by reference and must outlive the parse.
  auto opt = std::make_shared<ReportOptions>();
  cmd->add_option("RESULT", opt->file, "the result as enrich --json wrote it (-: stdin)")->required();
  auto* html = cmd->add_option("--html", opt->html, "write an HTML report to this path (- : standard output)");
  // With needs, --offline without --html is a parse error, since the flag has no effect on a CSV
  // file.
  cmd->add_flag("--offline", opt->offline, "the report loads no images: each card links to its image")->needs(html);
  cmd->add_option("--csv", opt->csv, "write the matches as CSV to this path (- : standard output)");
  cmd->callback([&ctx, opt] { ctx.exit_code = run_report(*opt); });
}

}  // namespace quorvant::cli
