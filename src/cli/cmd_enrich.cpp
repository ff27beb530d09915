// enrich: visual matches in (a JSON array, an object holding the array under
// "visual_matches", or JSON lines), the enriched result out, as JSON on
// standard output or as CSV/JSON files and an HTML report with a short summary.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "fetch_log.hpp"
#include "jsonl.hpp"
#include "match_input.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "quorvant/commerce/commerce.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/output_file.hpp"

namespace quorvant::cli {

namespace {

namespace json = boost::json;
using models::VisualMatch;

// Distinct direct links that the fetcher will be asked for.
std::size_t fetchable_links(const std::vector<std::string>& direct_urls) {
  LinkSet seen;
  seen.reserve(direct_urls.size());  // sized once: most links of a batch are distinct
  for (const auto& url : direct_urls) {
    if (commerce::ScraplingDestinationFetcher::fetchable(url)) seen.insert(url);
  }
  return seen.size();
}

std::string two_places(double v) { return platform::numbers::fixed2(v); }

void print_summary(std::ostream& out, const models::CommerceIntelligence& r, std::size_t pages, std::size_t links) {
  out << r.items.size() << " matches, " << pages << " of " << links << " pages obtained\n";
  std::array<std::size_t, 6> kinds{};  // by page type, in the order of the line
  for (const auto& item : r.items) ++kinds.at(static_cast<std::size_t>(item.page_type));
  out << "page types:";
  const char* sep = " ";
  for (auto type : {models::PageType::PRODUCT, models::PageType::MARKETPLACE, models::PageType::SOCIAL,
                    models::PageType::ARTICLE, models::PageType::PORTFOLIO, models::PageType::UNCATEGORIZED}) {
    const std::size_t n = kinds.at(static_cast<std::size_t>(type));
    if (n == 0) continue;
    out << sep << models::value(type) << ' ' << n;
    sep = ", ";
  }
  out << '\n';
  const auto& s = r.summary;
  if (s.min_price && s.max_price) {
    out << "prices: " << two_places(*s.min_price) << " to " << two_places(*s.max_price) << ' ' << s.currency
        << " (" << s.priced_matches << " priced in " << s.currency << ")\n";
  } else {
    out << "prices: none\n";
  }
}

// Values bound to the command line. For the output paths, the page source and the fetch log, an
// empty string means the option was not given.
struct EnrichOptions {
  std::string file = "-";
  std::string pages;
  // Kept as text so that run_enrich does the parsing and words its own error; an absent value
  // stays distinct from 0.
  std::optional<std::string> max_items;
  std::string csv;
  std::string json_out;
  std::string report;
  bool report_offline = false;
  bool allow_private_network = false;
  // hardware_concurrency may return 0 when the count is unknown, so the value is raised to at
  // least 1.
  unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
  // 0 stands for no cap. The option's range check refuses an explicit 0, so this value comes from
  // the default alone.
  unsigned per_host = 0;
  std::string profile = "standard";
  unsigned workers = 0;
  int timeout = commerce::ScraplingDestinationFetcher::DEFAULT_TIMEOUT;
  std::string fetch_log;
};

// Writes one JSON line per distinct link fetched (in input order) to `path`.
std::filesystem::path write_fetch_log(const std::string& path, const std::vector<std::string>& direct_urls,
                                      const OutcomeFetcher& outcomes) {
  platform::OutputFile out(path);
  LinkSet seen;
  for (const auto& url : direct_urls) {
    if (!commerce::ScraplingDestinationFetcher::fetchable(url) || !seen.insert(url).second) continue;
    out.write(outcomes.line(url));
    out.write("\n");
  }
  return out.commit();
}

// The tool ends right after enrich: what a batch holds until then (the
// records, the archive's index) is left to the kernel rather than freed
// piece by piece, some 100,000 frees a 100,000-match batch. Kept reachable
// from here, so that leak checkers do not count it.
void keep_until_exit(std::shared_ptr<const void> held) {
  static auto* const kept = new std::vector<std::shared_ptr<const void>>();
  kept->push_back(std::move(held));
}

int run_enrich(const EnrichOptions& opt) {
  std::optional<long long> max_items;
  if (opt.max_items) {
    max_items = saturating_integer(*opt.max_items);
    if (!max_items) throw UsageError("enrich: --max-items: not an integer: " + *opt.max_items);
  }
  // The archive's index is read on a thread of its own while the matches
  // are read; what it reports is told where it was before.
  std::future<std::shared_ptr<commerce::PageArchive>> loading;
  if (!opt.pages.empty()) {
    loading = std::async(std::launch::async,
                         [path = opt.pages] { return std::make_shared<commerce::PageArchive>(path); });
  }
  Input in;
  try {
    in = read_matches(read_input_file(opt.file), [](const std::string& w) { status_line("enrich", w); });
  } catch (const UsageError& e) {
    throw UsageError(std::string("enrich: ") + e.what());
  }
  const std::size_t count = commerce::slice_length(in.matches.size(), max_items);
  in.matches.resize(count);
  in.direct_urls.resize(count);
  // An output path naming a folder (or a socket, a block device) is refused
  // before anything is fetched.
  for (const std::string* out : {&opt.csv, &opt.json_out, &opt.report, &opt.fetch_log}) {
    if (out->empty()) continue;
    try {
      platform::check_output_path(*out);
    } catch (const platform::RefusedOutput& e) {
      std::cerr << "quorvant-commerce: enrich: " << *out << ": " << e.code().message() << '\n';
      return 2;
    }
  }

  std::shared_ptr<commerce::AsyncFetcher> source;
  int status = 0;  // 1 when archive entries were left out
  if (!opt.pages.empty()) {
    try {
      auto archive = loading.valid() ? loading.get() : std::make_shared<commerce::PageArchive>(opt.pages);
      for (const auto& line : archive->skipped()) {
        std::cerr << "quorvant-commerce: enrich: --pages " << opt.pages << ": " << line << ", left out\n";
        status = 1;
      }
      source = std::move(archive);
    } catch (const std::exception& e) {
      std::cerr << "quorvant-commerce: enrich: --pages " << opt.pages << ": " << e.what() << '\n';
      return 2;
    }
  } else {
    source = std::make_shared<commerce::CurlFetcher>(
        commerce::CurlFetcherOptions{.allow_private_network = opt.allow_private_network});
  }
  const std::size_t links = fetchable_links(in.direct_urls);
  auto progress = std::make_shared<OutcomeFetcher>(std::move(source), !opt.fetch_log.empty());
  keep_until_exit(progress);
  const std::vector<std::string> direct_urls = opt.fetch_log.empty() ? std::vector<std::string>{} : in.direct_urls;
  std::optional<ProgressLine> line;
  if (::isatty(STDERR_FILENO) == 1) line.emplace("matches");

  try {
    commerce::EnrichOptions options{.fetcher = progress,
                                    .direct_urls = std::move(in.direct_urls),
                                    .jobs = opt.jobs,
                                    .per_host = opt.per_host,
                                    .concurrency = opt.workers,
                                    .timeout = opt.timeout,
                                    .profile = *commerce::profile_named(opt.profile)};
    if (line) {
      options.on_progress = [&line](const commerce::EnrichProgress& p) {
        line->update(p.matches_parsed, p.matches_total,
                     "pages " + std::to_string(p.pages_fetched) + '/' + std::to_string(p.pages_total));
      };
    }
    const auto held = std::make_shared<const models::CommerceIntelligence>(
        commerce::CommerceEnricher::process(std::move(in.matches), std::move(options)));
    keep_until_exit(held);
    const models::CommerceIntelligence& result = *held;
    if (line) line->finish();
    std::vector<std::filesystem::path> written;
    if (!opt.fetch_log.empty()) written.push_back(write_fetch_log(opt.fetch_log, direct_urls, *progress));
    if (opt.csv.empty() && opt.json_out.empty() && opt.report.empty()) {
      commerce::write_commerce_json(result, [](std::string_view piece) { std::cout << piece; });
      std::cout << '\n';
      for (const auto& p : written) std::cerr << "wrote " << p.string() << '\n';
      return status;
    }
    if (!opt.csv.empty()) written.push_back(commerce::export_commerce_to_csv(result, opt.csv));
    if (!opt.json_out.empty()) written.push_back(commerce::export_commerce_to_json(result, opt.json_out));
    if (!opt.report.empty()) {
      written.push_back(commerce::export_commerce_to_html(result, opt.report, opt.report_offline));
    }
    // Status lines: standard output is left to the data.
    print_summary(std::cerr, result, progress->obtained(), links);
    for (const auto& p : written) std::cerr << "wrote " << p.string() << '\n';
  } catch (const std::exception& e) {
    std::cerr << "quorvant-commerce: enrich: " << e.what() << '\n';
    return 1;
  }
  return status;
}

}  // namespace

void add_enrich_command(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("enrich", ENRICH_SUMMARY);
  auto opt = std::make_shared<EnrichOptions>();
  cmd->add_option("FILE", opt->file,
                  "matches: a JSON array, an object with \"visual_matches\", or JSON lines (- or none: stdin)");
  cmd->add_option("--pages", opt->pages, "replay saved pages instead of fetching: a JSON file of link -> page text, or a folder with index.json");
  cmd->add_option("--max-items", opt->max_items, "enrich only matches[:N] (negative: all but the last -N)");
  cmd->add_option("--csv", opt->csv, "write the enriched matches as CSV to this path (- : standard output)");
  cmd->add_option("--json", opt->json_out, "write the whole result as JSON to this path (- : standard output)");
  auto* report = cmd->add_option("--report", opt->report, "write an HTML report of the result to this path (- : standard output)");
  // Tied to --report: giving this flag alone is refused while the arguments are parsed.
  cmd->add_flag("--report-offline", opt->report_offline, "the report loads no images: each card links to its image")
      ->needs(report);
  // CLI11's PositiveNumber would name the range of a double in its message.
  const CLI::Range at_least_one(1U, std::numeric_limits<unsigned>::max());
  // The range starts at 1, so --jobs 0 is an argument error and does not reach run_enrich.
  cmd->add_option("--jobs", opt->jobs, "threads that parse pages while fetching goes on (default: the processor count)")
      ->check(at_least_one);
  cmd->add_option("--per-host", opt->per_host, "transfers to one host at once (default: no cap)")->check(at_least_one);
  cmd->add_option("--workers", opt->workers, "fetches at once (default: 4 per processor, at most 32)");
  cmd->add_option("--timeout", opt->timeout, "seconds per fetch (the outer bound is one more)")->capture_default_str();
  cmd->add_option("--fetch-log", opt->fetch_log,
                  "write how each link's fetch ended to this path, one JSON line per link (- : standard output)");
  cmd->add_flag("--allow-private-network", opt->allow_private_network,
                "let the fetcher connect to loopback and private addresses");
  cmd->add_option("--profile", opt->profile, "extraction rules: standard, or extended (more sources)")
      ->check(CLI::IsMember({"standard", "extended"}))
      ->default_val("standard");
  // Runs after this function has returned, so the callback shares ownership of the options. ctx is
  // held by reference and must outlive the app's parsing.
  cmd->callback([&ctx, opt] { ctx.exit_code = run_enrich(*opt); });
}

}  // namespace quorvant::cli
