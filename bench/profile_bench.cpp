// The extended extraction profile against the standard one, in the same run:
// parse_metadata over the shared corpus and over the annotated product pages,
// and over synthetic pages of growing size (time per byte should stay flat).
// Usage: profile_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"

namespace {

using quorvant::commerce::DestinationMetadataParser;
using quorvant::commerce::ExtractionProfile;

struct Page {
  std::string url;
  std::string html;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A location given at build time, which the environment variable of the same
// name overrides (a worktree sits elsewhere than the shared folder).
std::string location(const char* variable, const char* built_in) {
  const char* set = std::getenv(variable);
  return set != nullptr && *set != '\0' ? set : built_in;
}

std::vector<Page> load_corpus() {
  std::vector<Page> out;
  const std::filesystem::path dir = location("QUORVANT_CORPUS_DIR", QUORVANT_CORPUS_DIR);
  if (!std::filesystem::exists(dir / "index.json")) return out;
  const auto index = boost::json::parse(read_file(dir / "index.json"));
  for (const auto& [url, file] : index.as_object()) {
    if (file.is_string()) out.push_back({std::string(url), read_file(dir / std::string(file.get_string()))});
  }
  return out;
}

// The annotated pages: one JSON object per line, gzip-compressed.
std::vector<Page> load_product_pages() {
  std::vector<Page> out;
  const std::string path = location("QUORVANT_PRODUCT_PAGES", QUORVANT_PRODUCT_PAGES);
  if (!std::filesystem::exists(path)) return out;
  FILE* in = popen(("gzip -dc '" + path + "'").c_str(), "r");
  if (in == nullptr) return out;
  std::string all;
  char buf[1 << 16];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) all.append(buf, n);
  pclose(in);
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto v = boost::json::parse(line);
    out.push_back({std::string(v.at("direct_url").as_string()), std::string(v.at("html").as_string())});
  }
  return out;
}

const std::vector<Page>& pages(int set) {
  static const std::vector<Page> corpus = load_corpus();
  static const std::vector<Page> products = load_product_pages();
  return set == 0 ? corpus : products;
}

void BM_Profile(benchmark::State& state) {
  const auto& set = pages(static_cast<int>(state.range(0)));
  const auto profile = state.range(1) == 0 ? ExtractionProfile::standard : ExtractionProfile::extended;
  state.SetLabel(std::string(state.range(0) == 0 ? "corpus " : "product pages ") +
                 std::string(quorvant::commerce::profile_name(profile)));
  if (set.empty()) {
    state.SkipWithError("pages not found");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& p : set) bytes += p.html.size();
  for (auto _ : state) {
    for (const auto& p : set) {
      auto meta = DestinationMetadataParser::parse_metadata(std::string_view(p.html), p.url, "View product", "",
                                                            std::nullopt, std::nullopt, 1, profile);
      benchmark::DoNotOptimize(meta);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// Arguments: page set (0 corpus, 1 product pages), profile (0 standard, 1 extended).
BENCHMARK(BM_Profile)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// A product page grown to the given size by repeating a block of ordinary
// markup (price-named classes, item properties, scripts): the extended
// profile's time per byte should not grow with the page.
void BM_PageSize(benchmark::State& state) {
  const auto profile = state.range(1) == 0 ? ExtractionProfile::standard : ExtractionProfile::extended;
  state.SetLabel(std::string(quorvant::commerce::profile_name(profile)));
  const std::string head =
      "<html><head><title>Lamp</title></head><body><h1>Acme Lamp</h1><span class=\"price\">19,99 EUR</span>";
  const std::string block =
      "<div class=\"tile\"><span class=\"price-old\">29,99 EUR</span><a href=\"/p/2\">Other</a>"
      "<span itemprop=\"name\">Other lamp</span><script>var x = {\"ecommerce\": 1};</script></div>\n";
  std::string html = head;
  while (html.size() < static_cast<std::size_t>(state.range(0))) html += block;
  html += "</body></html>";
  for (auto _ : state) {
    auto meta = DestinationMetadataParser::parse_metadata(std::string_view(html), "https://shop.example.com/p/1", "",
                                                          "", std::nullopt, std::nullopt, 1, profile);
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
// Arguments: page size in bytes, profile (0 standard, 1 extended).
BENCHMARK(BM_PageSize)->ArgsProduct({{64 << 10, 512 << 10, 4 << 20, 32 << 20}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
