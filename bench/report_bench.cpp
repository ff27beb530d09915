// Writing the HTML report of 10,000 matches. Reports matches/s and bytes/s of HTML,
// for rendering alone, offline rendering and the whole export to a file, and
// the JSON export of the same result for a ratio within one run.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "quorvant/commerce/commerce.hpp"
#include "quorvant/relevance.hpp"

namespace {

namespace fs = std::filesystem;
using quorvant::models::CommerceIntelligence;

// Sets both the size of the workload and the items counted per iteration; the "10k" in the
// benchmark names repeats it by hand.
constexpr std::size_t MATCHES = 10000;

// Records shaped like enriched matches: titles of about 60 characters, links
// of 80 to 200, three currencies, every page type and merchant category, and
// a share of records without price, image, stock or category.
const CommerceIntelligence& workload() {
  // Built once, on the first call, then shared read-only. The benchmarks fetch it before their
  // timed loops, so building it is not measured.
  static const CommerceIntelligence result = [] {
    using namespace quorvant::models;
    // The indexes below use the literal lengths 8 and 4, so they must change along with these
    // tables. Repeated entries set the weights: PRODUCT takes 3 of 8 records, and USD half of the
    // currencies.
    constexpr PageType TYPES[] = {PageType::PRODUCT, PageType::PRODUCT, PageType::MARKETPLACE, PageType::PRODUCT,
                                  PageType::SOCIAL,  PageType::ARTICLE, PageType::PORTFOLIO,   PageType::UNCATEGORIZED};
    constexpr MerchantCategory CATEGORIES[] = {MerchantCategory::MAJOR_MARKETPLACE, MerchantCategory::RESELLER_SPECIALIST,
                                               MerchantCategory::OFFICIAL_BRAND, MerchantCategory::UNVERIFIED};
    constexpr const char* CURRENCIES[] = {"USD", "USD", "EUR", "GBP"};
    CommerceIntelligence r;
    for (std::size_t i = 0; i < MATCHES; ++i) {
      const std::string n = std::to_string(i);
      EnrichedCommerceMatch m;
      // The ampersand and the quotes have to be escaped in HTML and the dash is not ASCII, so each
      // title exercises the escaping.
      m.title = "Waxed Canvas Weekender Bag \u2013 Tobacco, leather trim & brass \"Harbor\" #" + n;
      m.direct_url = "https://www.shop-" + std::to_string(i % 400) + ".example/products/waxed-canvas-weekender?variant=" + n;
      m.original_url = "https://www.google.com/url?q=" + m.direct_url +
                       "%26utm_source%3Dgoogle&sa=U&ved=2ahUKEwjK9tL0hYqGAxVbRvEDHb1sD7AQ_B16BAgBEAI&usg=AOvVaw2mJr6r";
      m.merchant_name = i % 5 == 0 ? "" : "Harbor & Loom " + std::to_string(i % 400);
      // Scores run from 100 down to 41 and repeat every 60 records. Those with i % 60 up to 10
      // score 90 or more and are labelled HIGH below, 11 in 60.
      m.match_score = static_cast<int>(100 - i % 60);
      m.page_type = TYPES[i % 8];
      if (i % 6 != 0) m.merchant_category = CATEGORIES[i % 4];
      if (i % 7 != 0) {
        // Amounts run from 20 to 643.75. Record 6 gets the label "$6", the amount 27.5 and EUR:
        // the label does not follow the other two fields.
        m.price = NormalizedPrice{"$" + n, 20.0 + static_cast<double>(i % 500) * 1.25, CURRENCIES[i % 4]};
      }
      // A third of the records have no stock status. A remainder of 1 by 9 is never a multiple of
      // 3, so a full ninth of all records is out of stock.
      if (i % 3 != 0) m.stock_status = i % 9 == 1 ? StockStatus::OUT_OF_STOCK : StockStatus::IN_STOCK;
      if (i % 2 == 0) m.condition = ItemCondition::NEW;
      if (i % 4 != 3) m.primary_image_url = "https://cdn.shop-" + std::to_string(i % 400) + ".example/img/" + n + ".jpg";
      m.thumbnail = "https://encrypted-tbn1.gstatic.com/images?q=tbn:ANd9GcQ" + n + "&s";
      m.relevance = m.match_score >= 90 ? RelevanceLabel::HIGH : RelevanceLabel::MEDIUM;
      r.items.push_back(std::move(m));
    }
    r.summary.total_matches = static_cast<long long>(MATCHES);
    // The total is set first because the summary is also an input to this call.
    r.summary = quorvant::relevance::recompute_market_summary(r.items, r.summary);
    return r;
  }();
  return result;
}

// bytes is the size of one output, so it is multiplied by the iterations here.
void count(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(MATCHES));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_RenderReport10k(benchmark::State& state) {
  const auto& r = workload();
  const bool offline = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto html = quorvant::commerce::render_commerce_html(r, offline);
    bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  count(state, bytes);
}
BENCHMARK(BM_RenderReport10k)->ArgName("offline")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The export as the tool runs it: rendering, then writing and renaming the file.
template <auto Export>
void export_to_file(benchmark::State& state, const char* name) {
  const auto& r = workload();
  // The process id keeps runs at the same time out of each other's folder, which is removed whole
  // at the end.
  const fs::path target = fs::temp_directory_path() / ("quorvant-report-bench-" + std::to_string(::getpid())) / name;
  for (auto _ : state) benchmark::DoNotOptimize(Export(r, target));
  // Each iteration exports to the same path, so the file left by the last one gives the size.
  // file_size throws if the file is not there.
  count(state, fs::file_size(target));
  fs::remove_all(target.parent_path());
}

// Gives export_to_file a function with exactly the two arguments that it passes to Export.
fs::path html_export(const CommerceIntelligence& r, const fs::path& p) {
  return quorvant::commerce::export_commerce_to_html(r, p);
}
fs::path json_export(const CommerceIntelligence& r, const fs::path& p) {
  return quorvant::commerce::export_commerce_to_json(r, p);
}

void BM_ExportReport10k(benchmark::State& state) { export_to_file<html_export>(state, "report.html"); }
// Real time is used because waiting for the disk does not show up in CPU time.
BENCHMARK(BM_ExportReport10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Exports the same records as the HTML benchmark, which is what makes the two times comparable.
void BM_ExportJson10k(benchmark::State& state) { export_to_file<json_export>(state, "result.json"); }
BENCHMARK(BM_ExportJson10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
