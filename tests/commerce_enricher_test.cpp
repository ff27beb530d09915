/*
 * Exercises the commerce enricher with fake fetchers and in-memory pages, so no test touches the
 * network. The first tests pin down how a coroutine is run from synchronous code, inside a running
 * event loop and outside one, and how a result limit becomes a count. The Enricher fixture then
 * binds a fetcher, pushes matches through the pipeline and checks the records. The streaming tests
 * pass a fetcher in the options instead, one that delays its pages or hands over saved ones, and
 * compare runs with different job counts. They also watch the progress callback and the fetcher's
 * own counters to check memory bounds, host caps and cancellation.
 */
#include "quorvant/commerce/pipeline/commerce_enricher.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quorvant/commerce/fetch/destination_fetcher.hpp"
#include <boost/system/system_error.hpp>
#include "quorvant/errors.hpp"

namespace {

namespace asio = boost::asio;
using quorvant::commerce::_run_coroutine;
using quorvant::commerce::AsyncFetcher;
using quorvant::commerce::CommerceEnricher;
using quorvant::commerce::EnrichOptions;
using quorvant::commerce::slice_length;
using quorvant::commerce::FetchResponse;
using quorvant::models::EnrichedCommerceMatch;
using quorvant::models::MerchantCategory;
using quorvant::models::PageType;
using quorvant::models::VisualMatch;
namespace detail = quorvant::commerce::detail;

// --- the event-loop probe and _run_coroutine --------------------------------

TEST(InRunningEventLoop, TellsWhetherTheThreadIsInsideRun) {
  // The test thread is inside no loop yet. This first reading makes the later ones meaningful,
  // because a probe that always answered true would fail here.
  EXPECT_FALSE(detail::in_running_event_loop());

  asio::io_context ctx;
  bool in_handler = false;
  bool in_coroutine = false;
  // Posting only queues the handler. It runs inside ctx.run() below, which is why the flag is
  // still false at the check between the two.
  asio::post(ctx, [&] { in_handler = detail::in_running_event_loop(); });
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> {
        in_coroutine = detail::in_running_event_loop();
        co_return;
      },
      asio::detached);
  // A context that exists but is not being run does not count.
  EXPECT_FALSE(detail::in_running_event_loop());
  // run() returns once both the handler and the coroutine have finished, so the flags can be read
  // straight afterwards. The last check shows that the mark on the thread is taken away again when
  // run() ends.
  ctx.run();
  EXPECT_TRUE(in_handler);
  EXPECT_TRUE(in_coroutine);
  EXPECT_FALSE(detail::in_running_event_loop());

  // A pool thread counts as being inside a loop too, although nobody calls run() on an io_context
  // there. join() waits for the posted task, so the plain bool is read without a race.
  asio::thread_pool pool(1);
  bool in_pool = false;
  asio::post(pool, [&] { in_pool = detail::in_running_event_loop(); });
  pool.join();
  EXPECT_TRUE(in_pool);
}

// An exception type of the test's own with a payload. Catching it by this type and reading the
// code shows that neither the type nor the data is lost on the way from the coroutine to the
// caller.
struct Boom : std::runtime_error {
  explicit Boom(int c) : std::runtime_error("boom"), code(c) {}
  int code;
};

asio::awaitable<std::thread::id> thread_of_coroutine() { co_return std::this_thread::get_id(); }

// The post suspends the coroutine first, so the throw happens after it has been resumed by its
// executor and not during its first synchronous step.
asio::awaitable<int> throws_boom(int code) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw Boom(code);
}

// The flag is taken by reference, so it must outlive the coroutine. The callers keep it in a local
// variable and read it after _run_coroutine has returned.
asio::awaitable<void> sets_flag(bool& flag) {
  flag = true;
  co_return;
}

// Runs `body` inside a handler of an io_context that is being run.
template <class F>
void from_running_loop(F body) {
  // run() executes the body on the calling thread and returns when no work is left, so locals
  // captured by reference are still alive and their values can be checked afterwards. A failed
  // ASSERT inside the handler leaves the handler, not the test that called this helper.
  asio::io_context outer;
  asio::post(outer, [&] {
    ASSERT_TRUE(detail::in_running_event_loop());
    body();
  });
  outer.run();
}

TEST(RunCoroutine, WithoutALoopRunsInTheCallingThread) {
  // With no loop on the thread the coroutine is driven right here, so both ids are equal. The
  // streaming tests rely on this when they take the test's own thread for the loop's thread.
  EXPECT_EQ(_run_coroutine(thread_of_coroutine()), std::this_thread::get_id());
  bool ran = false;
  _run_coroutine(sets_flag(ran));
  EXPECT_TRUE(ran);
}

TEST(RunCoroutine, InsideARunningLoopRunsInOneWorkerThread) {
  from_running_loop([] {
    const auto caller = std::this_thread::get_id();
    // The caller's thread is busy inside outer.run(), so the coroutine is driven by another thread
    // while the caller waits for its result.
    const auto worker = _run_coroutine(thread_of_coroutine());
    EXPECT_NE(worker, caller);
    // A default-constructed id stands for no thread. Without this check an empty result would also
    // pass as different from the caller.
    EXPECT_NE(worker, std::thread::id{});
    bool ran = false;
    _run_coroutine(sets_flag(ran));
    EXPECT_TRUE(ran);
  });
}

TEST(RunCoroutine, ExceptionReachesTheCallerUnchangedInBothModes) {
  // The same failure is tried in both modes with different codes, 7 and 8, so a stale exception
  // from the first half could not satisfy the second. ADD_FAILURE catches the case where the call
  // returns normally.
  try {
    (void)_run_coroutine(throws_boom(7));
    ADD_FAILURE() << "no exception without a loop";
  } catch (const Boom& e) {
    EXPECT_EQ(e.code, 7);
  }
  from_running_loop([] {
    try {
      (void)_run_coroutine(throws_boom(8));
      ADD_FAILURE() << "no exception inside a loop";
    } catch (const Boom& e) {
      EXPECT_EQ(e.code, 8);
    }
  });
}

// The limit works like the end of a Python slice: a negative value counts from the end and the
// result is clamped to 0 and the size. Size 3 with -1 gives 2, with -3 gives 0, and with -5 gives
// 0 rather than a wrapped huge number. The LLONG_MIN and LLONG_MAX rows matter because negating
// the former, or adding a size to the latter, would overflow.
TEST(SliceLength, FollowsTheHostSliceRules) {
  struct Case {
    std::size_t size;
    std::optional<long long> max_items;
    std::size_t expected;
  } cases[] = {
      {5, std::nullopt, 5}, {5, 2, 2},  {5, 5, 5},  {5, 99, 5},  {5, 0, 0},  {3, -1, 2},
      {3, -3, 0},           {3, -5, 0}, {0, -1, 0}, {0, 3, 0},   {2, LLONG_MIN, 0}, {2, LLONG_MAX, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slice_length(c.size, c.max_items), c.expected)
        << "size " << c.size << " max_items " << (c.max_items ? std::to_string(*c.max_items) : "none");
  }
}

// --- the pipeline over a fake fetcher ---------------------------------------

// Serves pages from a map (a missing link gives no page) and counts requests.
class FakeFetcher : public AsyncFetcher {
 public:
  explicit FakeFetcher(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
  // The url is taken by value so that it lives in the coroutine frame across suspensions. The
  // request is recorded before the lookup, so a link without a page counts as asked for as well.
  // The list has no lock, so calls must not overlap on different threads.
  asio::awaitable<std::optional<FetchResponse>> get(std::string url, int /*timeout*/) override {
    requests.push_back(url);
    auto it = pages_.find(url);
    if (it == pages_.end()) co_return std::nullopt;
    co_return FetchResponse{it->second, std::nullopt};
  }
  std::vector<std::string> requests;

 private:
  std::map<std::string, std::string> pages_;
};

// A page long enough to be read (over 200 characters), with `head` inside.
std::string page(const std::string& head) {
  // The fixed text alone comes to 219 characters, so a page stays above the reading limit even
  // when the head is empty. Shortening the filler could turn pages with a small head into missing
  // ones.
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + head +
         "</head><body><main><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod "
         "tempor incididunt ut labore et dolore magna aliqua.</p></main></body></html>";
}

std::string ld_json(const std::string& body) {
  return "<script type=\"application/ld+json\">" + body + "</script>";
}

// Source and price stay unset unless given. The fallback tests depend on the difference between an
// unset source and an empty one.
VisualMatch match(std::string title, std::string link, std::optional<std::string> source = std::nullopt,
                  std::optional<std::string> price = std::nullopt) {
  VisualMatch m;
  m.title = std::move(title);
  m.link = std::move(link);
  m.source = std::move(source);
  m.price = std::move(price);
  return m;
}

class Enricher : public ::testing::Test {
 protected:
  // The binding outlives the fixture object, so it is cleared after each test. Otherwise a later
  // test would fetch from the pages of an earlier one.
  void TearDown() override { quorvant::commerce::set_async_fetcher(nullptr); }

  // The returned reference points into the fetcher that the fixture holds. A second call replaces
  // that fetcher, so a reference from the first call must not be used after it.
  FakeFetcher& serve(std::map<std::string, std::string> pages) {
    fetcher_ = std::make_shared<FakeFetcher>(std::move(pages));
    quorvant::commerce::set_async_fetcher(fetcher_);
    return *fetcher_;
  }

  static std::vector<EnrichedCommerceMatch> enrich(std::vector<VisualMatch> matches,
                                                   std::optional<long long> max_items = std::nullopt) {
    return _run_coroutine(CommerceEnricher::enrich_matches_deep_async(std::move(matches), max_items));
  }

 private:
  std::shared_ptr<FakeFetcher> fetcher_;
};

// Numbering starts at 1 and each match gets a host of its own, so no two links collapse into one
// request and the request count equals the number of matches taken.
std::vector<VisualMatch> numbered_matches(int n) {
  std::vector<VisualMatch> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(match("Item " + std::to_string(i), "https://shop" + std::to_string(i) + ".example/p"));
  }
  return out;
}

TEST_F(Enricher, EmptyInputFetchesNothing) {
  // The fetcher has no pages, but it still records requests, so the last check would notice a
  // fetch that failed quietly. The second call adds a limit larger than the empty list.
  auto& fetcher = serve({});
  EXPECT_TRUE(enrich({}).empty());
  EXPECT_TRUE(enrich({}, 3).empty());
  EXPECT_TRUE(fetcher.requests.empty());
}

TEST_F(Enricher, MaxItemsTakesTheLeadingMatchesWithTheirRanks) {
  struct Case {
    int n;
    std::optional<long long> max_items;
    std::vector<int> taken;  // 1-based positions
  } cases[] = {
      {5, 2, {1, 2}}, {3, -1, {1, 2}}, {3, 0, {}}, {3, 10, {1, 2, 3}}, {3, -5, {}}, {4, std::nullopt, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    const std::string label = "n " + std::to_string(c.n) + " max_items " +
                              (c.max_items ? std::to_string(*c.max_items) : "none");
    // A new fetcher per case starts the request count at zero. Matches cut off by the limit must
    // not be fetched, which is why the count is compared with the number taken and not with n.
    auto& fetcher = serve({});
    const auto items = enrich(numbered_matches(c.n), c.max_items);
    ASSERT_EQ(items.size(), c.taken.size()) << label;
    EXPECT_EQ(fetcher.requests.size(), c.taken.size()) << label;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto pos = std::to_string(c.taken[i]);
      EXPECT_EQ(items[i].original_url, "https://shop" + pos + ".example/p") << label;
      EXPECT_EQ(items[i].title, "Item " + pos) << label;
      // The score falls by 3 per rank from 98, so the first record has 98, the second 95 and the
      // fourth 89. The loop index starts at 0, hence rank i + 1.
      EXPECT_EQ(items[i].match_score, 98 - 3 * static_cast<int>(i)) << label;  // rank i + 1
    }
  }
}

TEST_F(Enricher, SharedDirectLinkIsFetchedOnceAndParsedPerMatch) {
  // Both matches below must reduce to this link. The first wraps it in a redirect whose escaped
  // tail decodes to &utm_source=lens, and the second appends a gclid. The tracking parameters go,
  // while variant=2 is part of the product's address and has to survive.
  const std::string direct = "https://www.harborloom.example/products/weekender?variant=2";
  auto& fetcher = serve({{direct, page(ld_json(R"({"@type":"Product","sku":"HL-1","brand":"Harbor Loom"})"))}});
  std::vector<VisualMatch> matches{
      match("Waxed weekender", "https://www.google.com/url?q=" + direct + "%26utm_source%3Dlens&sa=U&ved=x",
            "Harbor", "$189.00"),
      match("Canvas travel bag", direct + "&gclid=abc", "Harbor", "€150,00"),
  };
  const auto items = enrich(matches);
  // Comparing the whole list checks both the cleaned link and that it was requested once for two
  // matches.
  EXPECT_EQ(fetcher.requests, std::vector<std::string>{direct});
  ASSERT_EQ(items.size(), 2u);
  // The page gives a sku and a brand but no name or offer, so title and price come from each
  // match. Different titles and currencies would expose a record that was parsed once and copied
  // to the other match.
  EXPECT_EQ(items[0].title, "Waxed weekender");
  EXPECT_EQ(items[1].title, "Canvas travel bag");
  ASSERT_TRUE(items[0].price && items[1].price);
  EXPECT_EQ(items[0].price->currency, "USD");
  EXPECT_DOUBLE_EQ(items[0].price->amount, 189.0);
  EXPECT_EQ(items[1].price->currency, "EUR");
  EXPECT_DOUBLE_EQ(items[1].price->amount, 150.0);
  EXPECT_EQ(items[0].match_score, 98);
  EXPECT_EQ(items[1].match_score, 95);
  for (const auto& item : items) {
    EXPECT_EQ(item.direct_url, direct);
    EXPECT_EQ(item.sku, "HL-1");
    EXPECT_EQ(item.page_type, PageType::PRODUCT);
  }
  // The original link is kept as the search gave it, with redirect and tracking parameters, beside
  // the cleaned direct link.
  EXPECT_EQ(items[0].original_url, matches[0].link);
  EXPECT_EQ(items[1].original_url, matches[1].link);
}

TEST_F(Enricher, MissingPageStillGivesARecordFromTheMatchData) {
  serve({});  // every fetch fails
  // The record has to be built from the link, source and price alone. The second match has no
  // price and a /blog/ path, and it comes out as an article.
  auto priced = match("Harbor Duffel", "https://www.northgate.example/collections/bags/harbor-duffel",
                      "Northgate Bags", "$142.50");
  priced.in_stock = true;
  const auto unpriced = match("Best weekenders", "https://www.carry.example/blog/best-weekenders", "Carry");
  const auto items = enrich({priced, unpriced});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].page_type, PageType::PRODUCT);  // the search service's price
  ASSERT_TRUE(items[0].price);
  // The raw text is not the input string: "$142.50" is read into amount and currency and written
  // back as "142.50 USD".
  EXPECT_EQ(items[0].price->raw, "142.50 USD");
  EXPECT_EQ(items[0].merchant_category, MerchantCategory::OFFICIAL_BRAND);  // name matches the domain
  EXPECT_EQ(items[0].merchant_name, "Northgate Bags");
  EXPECT_EQ(items[1].page_type, PageType::ARTICLE);
  EXPECT_FALSE(items[1].merchant_category);  // only product and marketplace pages are classified
}

TEST_F(Enricher, DomainFallsBackToTheSourceAndMerchantToTheDomain) {
  serve({});
  // No network location: the classifier gets the source name as the domain.
  const auto items = enrich({
      match("Lamp", "item-42", "amazon.com", "$10"),
      match("Lamp", "item-43", std::nullopt, "$10"),
      match("Lamp", "item-44", "", "$10"),
      match("Lamp", "https://www.lampworks.example/p/1", std::nullopt, "$10"),
  });
  ASSERT_EQ(items.size(), 4u);
  for (const auto& item : items) ASSERT_EQ(item.page_type, PageType::PRODUCT) << item.direct_url;
  // "item-42" has no network location, so the source "amazon.com" is what marks this record as a
  // marketplace. The next two records have an unset and an empty source, and both must end up as
  // UNVERIFIED.
  EXPECT_EQ(items[0].merchant_category, MerchantCategory::MAJOR_MARKETPLACE);
  EXPECT_EQ(items[1].merchant_category, MerchantCategory::UNVERIFIED);
  EXPECT_EQ(items[2].merchant_category, MerchantCategory::UNVERIFIED);
  EXPECT_EQ(items[3].merchant_name, "lampworks.example");
  EXPECT_EQ(items[3].merchant_category, MerchantCategory::OFFICIAL_BRAND);
}

TEST_F(Enricher, PrimaryImageFallsBackToTheThumbnail) {
  const std::string with_image = "https://a.example/products/1";
  const std::string empty_image = "https://b.example/products/2";
  const std::string no_image = "https://c.example/products/3";
  serve({
      {with_image, page(ld_json(R"({"@type":"Product","sku":"A","image":"https://a.example/1.jpg"})"))},
      {empty_image, page(ld_json(R"({"@type":"Product","sku":"B","image":""})"))},
      {no_image, page(ld_json(R"({"@type":"Product","sku":"C"})"))},
  });
  // The last two matches share the page without an image, but the loop below gives thumbnails to
  // the first three matches only. This lets the same page be seen with a fallback and without one.
  std::vector<VisualMatch> matches{match("One", with_image), match("Two", empty_image), match("Three", no_image),
                                   match("Four", no_image)};
  for (int i = 0; i < 3; ++i) matches[i].thumbnail = "https://thumbs.example/" + std::to_string(i);
  const auto items = enrich(matches);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].primary_image_url, "https://a.example/1.jpg");
  // The page does state an image here, but as an empty string, which has to count as missing and
  // not win over the thumbnail.
  EXPECT_EQ(items[1].primary_image_url, "https://thumbs.example/1");
  EXPECT_EQ(items[2].primary_image_url, "https://thumbs.example/2");
  EXPECT_EQ(items[2].thumbnail, "https://thumbs.example/2");
  // With neither a page image nor a thumbnail the field stays unset instead of holding an empty
  // string.
  EXPECT_FALSE(items[3].primary_image_url);
  EXPECT_FALSE(items[3].shipping_info);
}

TEST_F(Enricher, NonProductPagesAreNotClassified) {
  // Four links that should end as four different page types. Their matches all carry a source
  // name, so an unset merchant category at the end comes from the page type and not from a missing
  // merchant.
  const std::string social = "https://www.instagram.com/p/abc/";
  const std::string article = "https://journal.example/news/bags";
  const std::string portfolio = "https://studio.example/projects/bag";
  const std::string plain = "https://plain.example/about";
  serve({
      {social, page("<meta property=\"og:title\" content=\"A post\">")},
      {article, page("<meta property=\"og:type\" content=\"article\">")},
      {portfolio, page("<title>Bag shoot</title>")},
      {plain, page("<title>About us</title>")},
  });
  const auto items = enrich({match("Post", social, "Instagram"), match("Best bags", article, "Journal"),
                             match("Bag shoot", portfolio, "Studio"), match("About us", plain, "Plain")});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].page_type, PageType::SOCIAL);
  EXPECT_EQ(items[1].page_type, PageType::ARTICLE);
  EXPECT_EQ(items[2].page_type, PageType::PORTFOLIO);
  EXPECT_EQ(items[3].page_type, PageType::UNCATEGORIZED);
  for (const auto& item : items) EXPECT_FALSE(item.merchant_category) << item.direct_url;
}

// Agreed deviation: page data of the wrong kind costs only its own page.
TEST_F(Enricher, PageDataOfTheWrongKindFallsBackToNoPage) {
  const std::string good1 = "https://one.example/products/a";
  const std::string bad = "https://two.example/products/b";
  const std::string good2 = "https://three.example/products/c";
  const auto good_page = page(ld_json(R"({"@type":"Product","name":"Good","sku":"G","offers":{"price":"10.00"}})"));
  // The offers list of the second page holds a plain string where an object is expected. The page
  // is otherwise a good product page with a name and a sku, so any trace of "Bad" or "B" in the
  // record would show that it was half used.
  std::vector<VisualMatch> matches{match("First", good1, "One", "$5"), match("Second", bad, "Two", "$6"),
                                   match("Third", good2, "Three", "$7")};
  serve({{good1, good_page},
         {bad, page(ld_json(R"({"@type":"Product","name":"Bad","sku":"B","offers":["text"]})"))},
         {good2, good_page}});
  const auto items = enrich(matches);

  // The second run serves the good pages only, so the bad link now has no page at all. Equality of
  // the two results means that unusable data and a missing page give the same record, rank and
  // neighbours included.
  serve({{good1, good_page}, {good2, good_page}});
  const auto without_bad_page = enrich(matches);

  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items, without_bad_page);
  EXPECT_EQ(items[1].title, "Second");
  EXPECT_FALSE(items[1].sku);
  EXPECT_EQ(items[0].title, "Good");
  EXPECT_EQ(items[2].sku, "G");
}

TEST_F(Enricher, OtherErrorsPropagate) {
  auto& fetcher = serve({});
  // The second link has an opening bracket without a closing one, which the link splitter rejects
  // with ValueError. The first link is fine, yet it must not be requested either.
  EXPECT_THROW(enrich({match("ok", "https://ok.example/"), match("bad", "http://[::1/x")}), quorvant::ValueError);
  EXPECT_TRUE(fetcher.requests.empty());  // links are all unwrapped before the fetch
}

// --- options ------------------------------------------------------------------

TEST_F(Enricher, FetcherOfTheCallOverridesTheBindingForThatCallOnly) {
  const std::string direct = "https://a.example/products/1";
  auto& bound = serve({{direct, page(ld_json(R"({"@type":"Product","sku":"BOUND"})"))}});
  auto own = std::make_shared<FakeFetcher>(
      std::map<std::string, std::string>{{direct, page(ld_json(R"({"@type":"Product","sku":"OWN"})"))}});
  const std::vector<VisualMatch> matches{match("Lamp", direct)};

  // Three ways to choose a fetcher: one given in the options, an explicit nullptr, and the option
  // left out. Null is a choice of its own and must not fall back to the binding; only the call
  // without the option uses that.
  const auto with_own = CommerceEnricher::process(matches, {.fetcher = own});
  const auto with_none = CommerceEnricher::process(matches, {.fetcher = nullptr});
  const auto with_binding = CommerceEnricher::process(matches);
  ASSERT_EQ(with_own.items.size(), 1u);
  EXPECT_EQ(with_own.items[0].sku, "OWN");
  EXPECT_FALSE(with_none.items[0].sku);  // nullptr: no fetching at all
  EXPECT_EQ(with_binding.items[0].sku, "BOUND");
  // One request on each side shows that the call with its own fetcher never reached the bound one,
  // and that the call with nullptr reached neither.
  EXPECT_EQ(own->requests, std::vector<std::string>{direct});
  EXPECT_EQ(bound.requests, std::vector<std::string>{direct});
}

TEST_F(Enricher, ProfileOfTheCallChoosesTheExtractionRules) {
  // Only the extended rules read an OpenGraph price.
  const std::string direct = "https://a.example/products/lamp";
  // The page has a price in OpenGraph tags and nowhere else, and the match brings none. Whether a
  // price appears therefore depends on the profile alone.
  serve({{direct, page("<meta property=\"og:price:amount\" content=\"30.00\">"
                       "<meta property=\"og:price:currency\" content=\"PLN\">")}});
  const std::vector<VisualMatch> matches{match("Lamp", direct)};
  const auto standard = CommerceEnricher::process(matches);
  const auto extended = CommerceEnricher::process(matches, {.profile = quorvant::commerce::ExtractionProfile::extended});
  EXPECT_FALSE(standard.items[0].price);
  ASSERT_TRUE(extended.items[0].price);
  EXPECT_DOUBLE_EQ(extended.items[0].price->amount, 30.0);
  EXPECT_EQ(extended.items[0].price->currency, "PLN");
}

TEST_F(Enricher, DirectLinksGivenByTheCallerAreNotUnwrappedAgain) {
  auto& fetcher = serve({});
  const std::vector<VisualMatch> matches{match("One", "https://www.google.com/url?q=https://a.example/p"),
                                         match("Two", "https://b.example/p"), match("Three", "https://c.example/p")};
  EnrichOptions options;
  // There is one direct link per match, counted before the limit is applied: three links for three
  // matches, although the limit of -1 keeps two. The first match holds a redirect, so a second
  // unwrapping would show up as a.example in the requests.
  options.direct_urls = {"https://given.example/1", "https://given.example/2", "https://given.example/3"};
  const auto items =
      _run_coroutine(CommerceEnricher::enrich_matches_deep_async(matches, -1, std::move(options)));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].direct_url, "https://given.example/1");
  EXPECT_EQ(items[1].original_url, "https://b.example/p");
  EXPECT_EQ(fetcher.requests, (std::vector<std::string>{"https://given.example/1", "https://given.example/2"}));

  // One link for three matches is refused before any work starts, as the request count, still 2
  // from the call above, confirms.
  EXPECT_THROW((void)CommerceEnricher::process(matches, {.direct_urls = {"https://given.example/1"}}),
               std::invalid_argument);
  EXPECT_EQ(fetcher.requests.size(), 2u);
}

// --- process / process_async -------------------------------------------------

TEST_F(Enricher, ProcessLabelsAndSummarisesWithOrWithoutARunningLoop) {
  const std::string direct = "https://www.harborloom.example/products/weekender";
  auto& fetcher = serve({{direct, page(ld_json(R"({"@type":"Product","name":"Weekender","sku":"HL-1",)"
                                               R"("offers":{"price":"189.00","priceCurrency":"USD"}})"))}});
  const std::vector<VisualMatch> matches{match("Weekender", direct, "Harbor Loom"),
                                         match("Journal", "https://journal.example/blog/x", "Journal")};
  const auto result = CommerceEnricher::process(matches);
  ASSERT_EQ(result.items.size(), 2u);
  // A product page with score 98 is HIGH. The second match is a blog page, but its score of 95 is
  // at least 90, and that alone lifts it to MEDIUM.
  EXPECT_EQ(result.items[0].relevance, quorvant::models::RelevanceLabel::HIGH);
  EXPECT_EQ(result.items[1].relevance, quorvant::models::RelevanceLabel::MEDIUM);
  EXPECT_EQ(result.summary.total_matches, 2);
  EXPECT_EQ(result.summary.currency, "USD");
  EXPECT_EQ(result.summary.priced_matches, 1);
  EXPECT_EQ(result.summary.product_pages, 1);

  std::optional<quorvant::models::CommerceIntelligence> inside;
  // The same call is repeated from inside a running loop, where it has to go through a worker
  // thread. The optional shows whether the handler ran at all before its result is compared with
  // the first one.
  from_running_loop([&] { inside = CommerceEnricher::process(matches); });
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, result);
  // Two calls with two links each make four requests, so no page is kept from one call to the
  // next.
  EXPECT_EQ(fetcher.requests.size(), 4u);  // each call fetches both links once
}

TEST_F(Enricher, ProcessOfNoMatchesIsTheEmptyResult) {
  auto& fetcher = serve({});
  EXPECT_EQ(CommerceEnricher::process({}), quorvant::models::CommerceIntelligence{});
  EXPECT_TRUE(fetcher.requests.empty());
}

// --- streaming, the parse pool and per-host caps ------------------------------

// Serves pages after a per-link delay (so that arrival order differs from
// input order), from the loop's thread, and watches the transfers: how many
// ran at once, overall and per host.
class TimedFetcher : public AsyncFetcher {
 public:
  struct Entry {
    std::optional<std::string> body;  // nullopt: no page
    int delay_ms = 0;
  };
  explicit TimedFetcher(std::map<std::string, Entry> pages) : pages_(std::move(pages)) {}

  asio::awaitable<std::optional<FetchResponse>> get(std::string url, int timeout) override {
    requests.push_back(url);
    timeouts.insert(timeout);
    if (on_request) on_request();
    const std::string host = url.substr(0, url.find('/', 8));
    // Counted before the first suspension, so transfers that overlap are seen together. The
    // counters are plain ints, which is fine only while all transfers run on the loop's thread.
    peak = std::max(peak, ++running);
    peak_per_host = std::max(peak_per_host, ++per_host[host]);
    const auto it = pages_.find(url);
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(it == pages_.end() ? 0 : it->second.delay_ms));
    // Even a delay of 0 suspends here, so other transfers can start in between. A cancelled wait
    // throws, and the decrements below are then skipped; the counters are exact only for batches
    // that run to the end.
    co_await timer.async_wait(asio::use_awaitable);
    --running;
    --per_host[host];
    // A link that is not listed and a link listed without a body both give no page. The second
    // form can still have a delay, which an unlisted link cannot.
    if (it == pages_.end() || !it->second.body) co_return std::nullopt;
    co_return FetchResponse{*it->second.body, std::nullopt};
  }

  std::vector<std::string> requests;
  std::set<int> timeouts;
  std::function<void()> on_request;
  int running = 0, peak = 0, peak_per_host = 0;
  std::map<std::string, int> per_host;

 private:
  std::map<std::string, Entry> pages_;
};

// Name and sku are pasted into the JSON as they are, so a quote or backslash would break it. Raw
// bytes pass through untouched, and the decoding tests use that to plant invalid UTF-8.
std::string product_page(const std::string& name, const std::string& sku) {
  return page(ld_json(R"({"@type":"Product","name":")" + name + R"(","sku":")" + sku +
                      R"(","offers":{"price":"10.00","priceCurrency":"USD"}})"));
}

// What a record says that depends on its page, its own data and its rank.
std::string summary(const EnrichedCommerceMatch& item) {
  // One line per record keeps the expected values readable: "Lamp A|SKU-A|product|98", with "-"
  // for a missing sku.
  return item.title + "|" + item.sku.value_or("-") + "|" + std::string(quorvant::models::value(item.page_type)) +
         "|" + std::to_string(item.match_score);
}

TEST(StreamingEnrichment, BatchesGiveTheSameRecordsAndErrorsWithAnyNumberOfJobs) {
  const std::string a = "https://a.example/p/1", b = "https://b.example/p/2", c = "https://c.example/p/3";
  const std::string missing = "https://gone.example/p", slow = "https://slow.example/p";
  const std::string wrong = "https://wrong.example/p";
  // Both links are malformed in different ways and give different messages. They have pages in the
  // map, so the failure comes from handling the link of a fetched page and not from the fetch. As
  // direct links they also skip the unwrapping that would reject them earlier.
  const std::string bad_v4 = "http://[1.2.3.4]/x", bad_v6 = "http://[::1/x";
  const std::map<std::string, TimedFetcher::Entry> site = {
      {a, {product_page("Lamp A", "SKU-A"), 5}},
      {b, {product_page("Lamp B", "SKU-B"), 1}},
      {c, {product_page("Lamp C", "SKU-C"), 3}},
      {missing, {std::nullopt, 2}},
      {slow, {product_page("Slow lamp", "SKU-S"), 40}},
      {wrong, {page(ld_json(R"({"@type":"Product","name":"Wrong","sku":"W","offers":["text"]})")), 1}},
      {bad_v4, {product_page("Never", "X"), 1}},
      {bad_v6, {product_page("Never", "X"), 1}},
  };
  std::vector<std::string> many(40, a);
  // One other page is placed at index 7 among 40 copies of the same link, which makes 41 matches.
  // The records at 7 and 39 later show that sharing a page does not shift results to the wrong
  // position.
  many.insert(many.begin() + 7, b);
  struct Case {
    const char* name;
    std::vector<std::string> links;
    std::vector<std::string> want;  // summaries, or one error message
    bool raises = false;
  } cases[] = {
      {"shared links", {a, b, a, c, b},
       {"Lamp A|SKU-A|product|98", "Lamp B|SKU-B|product|95", "Lamp A|SKU-A|product|92",
        "Lamp C|SKU-C|product|89", "Lamp B|SKU-B|product|86"}},
      {"missing pages", {missing, a, "not-a-link", missing},
       {"Match 1|-|uncategorized|98", "Lamp A|SKU-A|product|95", "Match 3|-|uncategorized|92",
        "Match 4|-|uncategorized|89"}},
      {"a page that arrives last", {slow, a, b, slow}, {"Slow lamp|SKU-S|product|98", "Lamp A|SKU-A|product|95",
                                                        "Lamp B|SKU-B|product|92", "Slow lamp|SKU-S|product|89"}},
      {"a page whose data raises", {a, wrong, b}, {"Lamp A|SKU-A|product|98", "Match 2|-|uncategorized|95",
                                                   "Lamp B|SKU-B|product|92"}},
      {"two that raise: the first in input order", {a, slow, bad_v4, b, bad_v6},
       {"An IPv4 address cannot be in brackets"}, true},
      {"two that raise, the other way round", {bad_v6, a, bad_v4}, {"Invalid IPv6 URL"}, true},
  };
  for (const auto& k : cases) {
    // One job and eight jobs must agree. With several workers the pages finish in varying order,
    // so a result or error that depended on timing would differ from the expected text.
    for (unsigned jobs : {1U, 8U}) {
      const std::string label = std::string(k.name) + ", jobs " + std::to_string(jobs);
      auto fetcher = std::make_shared<TimedFetcher>(site);
      std::vector<VisualMatch> matches;
      for (std::size_t i = 0; i < k.links.size(); ++i) matches.push_back(match("Match " + std::to_string(i + 1), k.links[i]));
      EnrichOptions options{.fetcher = fetcher, .direct_urls = k.links, .jobs = jobs};
      try {
        const auto items = _run_coroutine(CommerceEnricher::enrich_matches_deep_async(matches, std::nullopt, options));
        // Reached only when nothing was thrown, so a case that should raise fails here instead of
        // passing without an error.
        EXPECT_FALSE(k.raises) << label;
        std::vector<std::string> got;
        for (const auto& item : items) got.push_back(summary(item));
        EXPECT_EQ(got, k.want) << label;
      } catch (const quorvant::ValueError& e) {
        EXPECT_TRUE(k.raises) << label;
        // When two links raise, the error of the earlier match wins. The last two cases swap the
        // order of the bad links, so a fixed preference for one message, or for whichever failed
        // first in time, could not satisfy both.
        EXPECT_EQ(std::vector<std::string>{e.what()}, k.want) << label;
      }
      // Each distinct fetchable link is asked for once.
      std::vector<std::string> distinct;
      // The expected set is built from the input: duplicates are dropped, and so is "not-a-link",
      // which has no http prefix and must not be requested.
      for (const auto& link : k.links) {
        if (link.starts_with("http") && std::find(distinct.begin(), distinct.end(), link) == distinct.end()) {
          distinct.push_back(link);
        }
      }
      // Both lists are sorted because the order of requests is not part of the contract. The check
      // also covers the cases that raise, so a bad link does not keep the other pages from being
      // asked for.
      auto asked = fetcher->requests;
      std::sort(asked.begin(), asked.end());
      std::sort(distinct.begin(), distinct.end());
      EXPECT_EQ(asked, distinct) << label;
    }
  }
  // A page shared by many matches: each record as if parsed alone at its rank.
  for (unsigned jobs : {1U, 8U}) {
    std::vector<VisualMatch> matches;
    for (std::size_t i = 0; i < many.size(); ++i) matches.push_back(match("Match", many[i]));
    const auto items = _run_coroutine(CommerceEnricher::enrich_matches_deep_async(
        matches, std::nullopt, {.fetcher = std::make_shared<TimedFetcher>(site), .direct_urls = many, .jobs = jobs}));
    ASSERT_EQ(items.size(), many.size());
    // This reference run leaves the job count at its default. Comparing whole records covers
    // fields that the short summary text leaves out.
    const auto serial = _run_coroutine(CommerceEnricher::enrich_matches_deep_async(
        matches, std::nullopt, {.fetcher = std::make_shared<TimedFetcher>(site), .direct_urls = many}));
    EXPECT_EQ(items, serial) << "jobs " << jobs;
    EXPECT_EQ(items[7].sku, "SKU-B");
    EXPECT_EQ(items[39].sku, "SKU-A");
  }
}

// Saved pages, read through SavedPages: each link once, off the loop's thread
// (by the pool, or without one by the batch's reader) unless they are in
// memory and there is no pool, a page that cannot be read or
// is empty counting as none; the records are those of the same bodies
// fetched through get().
class CountingSavedPages : public AsyncFetcher, public quorvant::commerce::SavedPages {
 public:
  explicit CountingSavedPages(std::map<std::string, TimedFetcher::Entry> pages) : pages_(std::move(pages)) {}
  asio::awaitable<std::optional<FetchResponse>> get(std::string, int) override {
    throw std::logic_error("saved pages are read, not fetched");
  }
  // Returning itself here is how the fetcher announces saved pages. The batch then uses read_page,
  // and get above throws so that a fall back to fetching cannot go unnoticed.
  [[nodiscard]] const SavedPages* saved_pages() const noexcept override { return this; }
  [[nodiscard]] bool in_memory() const noexcept override { return held_in_memory; }
  [[nodiscard]] std::optional<quorvant::commerce::PageBytes> read_page(std::string_view url,
                                                                       quorvant::commerce::PageBytes spare) const override {
    {
      // Pool threads may read at the same time, so the counters need the lock. It is released
      // before the sleep and the copy, otherwise the reads would run one after another and the
      // delay would not test parallel reading.
      const std::lock_guard lock(mutex_);
      ++reads[std::string(url)];
      if (std::this_thread::get_id() == loop_thread) ++reads_on_loop;
    }
    std::this_thread::sleep_for(delay);
    const auto it = pages_.find(std::string(url));
    if (it == pages_.end() || !it->second.body) return std::nullopt;
    // This body is a marker for a page that exists but cannot be read. The batch has to turn the
    // exception into a missing page for that link.
    if (*it->second.body == "unreadable") throw quorvant::ValueError("page archive: missing file x");
    const std::string& body = *it->second.body;
    // The spare buffer is reused only when its capacity is larger than the body, not merely equal:
    // a 300-byte body needs at least 301. A new buffer is made with the same extra byte, so there
    // is room past the end of the text in both cases.
    quorvant::commerce::PageBytes page = spare.capacity() > body.size() ? std::move(spare)
                                                                        : quorvant::commerce::PageBytes::buffer(body.size() + 1);
    std::copy(body.begin(), body.end(), page.data());
    // The buffer may be longer than the body, so the length is set to the page's own size. Without
    // this, bytes past the copy would be parsed as part of the page.
    page.resize(body.size());
    return page;
  }

  mutable std::mutex mutex_;
  mutable std::map<std::string, int> reads;
  mutable int reads_on_loop = 0;
  // Set to the thread that creates the fetcher. The tests start their batches from that same
  // thread, outside any loop, so it is also the one that drives the coroutine.
  std::thread::id loop_thread = std::this_thread::get_id();
  std::chrono::milliseconds delay{0};  // per read
  bool held_in_memory = false;

 private:
  std::map<std::string, TimedFetcher::Entry> pages_;
};

TEST(StreamingEnrichment, SavedPagesAreReadOncePerLinkOffTheLoop) {
  const std::string a = "https://a.example/p/1", b = "https://b.example/p/2", bom = "https://bom.example/p";
  const std::string bad = "https://bad.example/p", empty = "https://empty.example/p";
  const std::string gone = "https://gone.example/p", unreadable = "https://unreadable.example/p";
  const std::map<std::string, TimedFetcher::Entry> site = {
      {a, {product_page("Lamp A", "SKU-A")}},
      {b, {product_page("Lamp B", "SKU-B")}},
      {bom, {"\xEF\xBB\xBF" + product_page("Marked", "SKU-M")}},
      {bad, {product_page("Caf\xE9 lamp", "SKU-\xFF")}},  // repaired, as a fetched body is
      {empty, {std::string()}},
      {gone, {std::nullopt}},
      {unreadable, {std::string("unreadable")}},
  };
  std::vector<std::string> links = {a, b, a, bom, bad, empty, gone, unreadable, "not-a-link", b};
  // Thirty more matches alternate between two links that are already in the list. They add work
  // for the parse but must not add reads.
  for (int i = 0; i < 30; ++i) links.push_back(i % 2 == 0 ? a : b);
  std::vector<VisualMatch> matches;
  for (std::size_t i = 0; i < links.size(); ++i) matches.push_back(match("Match " + std::to_string(i + 1), links[i]));
  auto fetched_site = site;
  // The timed fetcher knows no unreadable pages and would serve the marker word as a body.
  // Removing it makes the reference run see what the saved run should see, no page.
  fetched_site[unreadable].body.reset();  // a fetch that failed
  const auto fetched = _run_coroutine(CommerceEnricher::enrich_matches_deep_async(
      matches, std::nullopt, {.fetcher = std::make_shared<TimedFetcher>(fetched_site), .direct_urls = links}));
  // Pins the reference itself, so that two equally wrong runs cannot pass as equal. Byte E9 opens
  // a three-byte sequence, but a space follows, so E9 alone becomes U+FFFD and the space stays.
  ASSERT_EQ(fetched[4].title, "Caf\uFFFD lamp");
  ASSERT_EQ(fetched[3].sku, "SKU-M");
  for (const auto& [jobs, in_memory] : {std::pair{1U, false}, {1U, true}, {8U, false}, {8U, true}}) {
    const std::string label = "jobs " + std::to_string(jobs) + (in_memory ? ", in memory" : "");
    auto saved = std::make_shared<CountingSavedPages>(site);
    saved->held_in_memory = in_memory;
    const auto items = _run_coroutine(
        CommerceEnricher::enrich_matches_deep_async(matches, std::nullopt, {.fetcher = saved, .direct_urls = links, .jobs = jobs}));
    EXPECT_EQ(items, fetched) << label;
    for (const auto& [link, n] : saved->reads) EXPECT_EQ(n, 1) << link << ", " << label;
    // Seven distinct links start with http, including the empty, absent and unreadable ones, which
    // are tried once as well. "not-a-link" is not read.
    EXPECT_EQ(saved->reads.size(), 7u) << label;
    // The loop's thread may read pages itself only with one job and pages already in memory, and
    // then it reads all seven. In the other three combinations a read there would block the loop.
    EXPECT_EQ(saved->reads_on_loop, jobs == 1 && in_memory ? 7 : 0) << label;
  }
}

// Saved pages that are not their own text: invalid UTF-8 (short, or long
// enough for the parse to check it in its own pass, bad bytes far in) on a
// page of one match or of several, and byte-order marks, give the records
// of the same bodies fetched and decoded.
TEST(StreamingEnrichment, SavedPagesThatNeedDecodingGiveTheRecordsOfFetchedBodies) {
  const std::string padding = "<p>" + std::string(900, 'x');
  std::string utf16 = "\xFF\xFE";
  // Builds UTF-16 in little-endian order after its mark FF FE: each ASCII character is followed by
  // a zero byte, so "W" becomes 57 00. This works only because the page text is pure ASCII.
  for (const char c : product_page("Wide lamp", "SKU-W")) utf16 += std::string{c, '\0'};
  const std::map<std::string, TimedFetcher::Entry> site = {
      {"https://short.example/p", {product_page("Caf\xE9 lamp", "SKU-\xFF")}},
      {"https://long.example/p", {product_page("Long caf\xE9 lamp", "SKU-L") + padding + "\xC3(</p>"}},
      {"https://truncated.example/p", {product_page("Cut lamp", "SKU-C") + padding + "\xE2\x82"}},
      {"https://shared.example/p", {product_page("Shared caf\xE9", "SKU-S") + padding + "\xFF</p>"}},
      {"https://valid.example/p", {product_page("Caf\xC3\xA9 lamp", "SKU-V") + padding}},
      {"https://utf8-mark.example/p", {"\xEF\xBB\xBF" + product_page("Marked caf\xE9", "SKU-M") + padding}},
      {"https://utf16.example/p", {utf16}},
  };
  std::vector<std::string> links;
  // A std::map is walked in key order, so the links come out alphabetically: long, shared, short,
  // truncated, utf16, utf8-mark, valid. The titles expected below follow that order, and a new
  // entry in the map would shift them.
  for (const auto& [link, entry] : site) links.push_back(link);
  // Repeats one link so that a page with invalid bytes also serves two matches. Its title is
  // therefore expected twice, at index 1 and at the end.
  links.push_back("https://shared.example/p");
  std::vector<VisualMatch> matches;
  for (std::size_t i = 0; i < links.size(); ++i) matches.push_back(match("Match " + std::to_string(i + 1), links[i]));
  const auto fetched = _run_coroutine(CommerceEnricher::enrich_matches_deep_async(
      matches, std::nullopt, {.fetcher = std::make_shared<TimedFetcher>(site), .direct_urls = links}));
  std::vector<std::string> titles;
  for (const auto& item : fetched) titles.push_back(item.title);
  // Checks the decoded titles before the saved runs are compared with them. Bad bytes in the
  // padding must not affect the title, as "Cut lamp" shows, while the valid C3 A9 must stay an é.
  ASSERT_EQ(titles, (std::vector<std::string>{"Long caf\uFFFD lamp", "Shared caf\uFFFD", "Caf\uFFFD lamp",
                                              "Cut lamp", "Wide lamp", "Marked caf\uFFFD", "Caf\u00E9 lamp",
                                              "Shared caf\uFFFD"}));
  for (const auto& [jobs, in_memory] : {std::pair{1U, false}, {1U, true}, {8U, false}}) {
    auto saved = std::make_shared<CountingSavedPages>(site);
    saved->held_in_memory = in_memory;
    const auto items = _run_coroutine(CommerceEnricher::enrich_matches_deep_async(
        matches, std::nullopt, {.fetcher = saved, .direct_urls = links, .jobs = jobs}));
    EXPECT_EQ(items, fetched) << "jobs " << jobs << (in_memory ? ", in memory" : "");
  }
}

// Through the fetcher seam: pages leave memory as soon as their matches are
// parsed, no transfer starts while 2 x jobs pages wait for their parse, and
// pages in memory never pass max_workers + 2 x jobs.
TEST(StreamingEnrichment, PagesAreReleasedOnceParsedAndLivePagesStayBounded) {
  std::map<std::string, TimedFetcher::Entry> site;
  std::vector<std::string> links;
  for (int i = 0; i < 60; ++i) {
    const std::string link = "https://shop" + std::to_string(i % 7) + ".example/p/" + std::to_string(i);
    site[link] = {product_page("Item " + std::to_string(i), "S" + std::to_string(i)), i % 5};
    links.push_back(link);
  }
  const std::string slow = "https://slow.example/p";
  site[slow] = {product_page("Slow", "SLOW"), 60};
  // With the slow link at both ends, its page arrives after the others yet belongs to the first
  // and the last match. There are 62 matches over 61 pages.
  links.insert(links.begin(), slow);  // first in input order, arrives last
  links.push_back(slow);
  for (unsigned jobs : {1U, 3U}) {
    auto fetcher = std::make_shared<TimedFetcher>(site);
    std::vector<VisualMatch> matches(links.size(), match("Item", ""));
    // No concurrency is set in the options, so the test works out the default limit from the same
    // function. A changed default then moves the bound along with it.
    const std::size_t max_workers = static_cast<std::size_t>(
        quorvant::commerce::ScraplingDestinationFetcher::default_concurrency(std::thread::hardware_concurrency()));
    // The start value 99 can only turn into the expected 0 if the callback really saw the moment
    // when just the slow page was left.
    std::size_t peak_live = 0, held_while_only_slow_left = 99, started_while_full = 0;
    bool ended_with_nothing_held = false;
    quorvant::commerce::EnrichProgress last;
    // Runs at the start of a transfer and looks at the most recent progress report. With 3 jobs, a
    // transfer that starts while 6 or more pages are held breaks the limit.
    fetcher->on_request = [&] { started_while_full += last.pages_held >= 2 * jobs ? 1 : 0; };
    EnrichOptions options{.fetcher = fetcher, .direct_urls = links, .jobs = jobs};
    options.on_progress = [&](const quorvant::commerce::EnrichProgress& p) {
      last = p;
      peak_live = std::max(peak_live, p.pages_held + p.transfers);
      // Every other page was fetched and parsed before the slow one came.
      if (p.pages_fetched == p.pages_total - 1 && p.matches_parsed == p.matches_total - 2) {
        // One page and two matches are still open here, because the slow page serves two matches.
        // Records wait for it, but the other pages must already be out of memory.
        held_while_only_slow_left = p.pages_held;
      }
      // Overwritten on each report, so after the batch it tells what the last report said: all
      // matches parsed and no page held.
      ended_with_nothing_held = p.matches_parsed == p.matches_total && p.pages_held == 0;
    };
    const auto items = _run_coroutine(CommerceEnricher::enrich_matches_deep_async(matches, std::nullopt, options));
    ASSERT_EQ(items.size(), links.size());
    EXPECT_EQ(items.front().sku, "SLOW");
    EXPECT_EQ(items[1].sku, "S0");
    EXPECT_EQ(started_while_full, 0u) << "jobs " << jobs;
    EXPECT_LE(peak_live, max_workers + 2 * jobs) << "jobs " << jobs;
    EXPECT_LE(static_cast<std::size_t>(fetcher->peak), max_workers);
    EXPECT_EQ(held_while_only_slow_left, 0u) << "jobs " << jobs;
    EXPECT_TRUE(ended_with_nothing_held) << "jobs " << jobs;
  }
  // Saved pages are read ahead of their parse by as many pages at most,
  // whether reading is faster than parsing or slower.
  std::map<std::string, TimedFetcher::Entry> saved_site;
  std::vector<std::string> saved_links;
  for (int i = 0; i < 300; ++i) {
    saved_links.push_back("https://s.example/p/" + std::to_string(i));
    saved_site[saved_links.back()] = {product_page("Item " + std::to_string(i), "S" + std::to_string(i))};
  }
  // Without a delay reading tends to run ahead of the parse, and with 1 ms per page the parse
  // tends to wait for reading. The bound has to hold both ways.
  for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(1)}) {
    for (unsigned jobs : {1U, 3U}) {
      const std::string label = "saved pages, delay " + std::to_string(delay.count()) + ", jobs " + std::to_string(jobs);
      auto saved = std::make_shared<CountingSavedPages>(saved_site);
      saved->delay = delay;
      std::vector<VisualMatch> matches(saved_links.size(), match("Item", ""));
      std::size_t peak_held = 0;
      bool ended_with_nothing_held = false;
      EnrichOptions options{.fetcher = saved, .direct_urls = saved_links, .jobs = jobs, .concurrency = 4};
      options.on_progress = [&](const quorvant::commerce::EnrichProgress& p) {
        peak_held = std::max(peak_held, p.pages_held);
        ended_with_nothing_held = p.matches_parsed == p.matches_total && p.pages_held == 0;
      };
      const auto items = _run_coroutine(CommerceEnricher::enrich_matches_deep_async(matches, std::nullopt, options));
      ASSERT_EQ(items.size(), saved_links.size()) << label;
      EXPECT_EQ(items[299].sku, "S299") << label;
      // Concurrency is set to 4 here, so the limit is a fixed number: 6 pages with one job and 10
      // with three, out of 300.
      EXPECT_LE(peak_held, 4 + 2 * jobs) << label;
      EXPECT_TRUE(ended_with_nothing_held) << label;
    }
  }
}

TEST(StreamingEnrichment, PerHostCapsTransfersToOneHost) {
  std::map<std::string, TimedFetcher::Entry> site;
  std::vector<std::string> links;
  for (int i = 0; i < 24; ++i) {
    // Links alternate between two hosts, twelve each, so the transfers of one host can pile up
    // while the other host also has work.
    const std::string link = "https://host" + std::to_string(i % 2) + ".example/p/" + std::to_string(i);
    site[link] = {product_page("Item", "S"), 3};
    links.push_back(link);
  }
  std::vector<VisualMatch> matches(links.size(), match("Item", ""));
  for (unsigned cap : {0U, 1U, 2U}) {
    auto fetcher = std::make_shared<TimedFetcher>(site);
    const auto items = _run_coroutine(CommerceEnricher::enrich_matches_deep_async(
        matches, std::nullopt, {.fetcher = fetcher, .direct_urls = links, .jobs = 4, .per_host = cap}));
    EXPECT_EQ(items.size(), links.size());
    EXPECT_EQ(fetcher->requests.size(), links.size());
    if (cap == 0) {
      // A cap of 0 means no limit. The peak has to pass 2 here, otherwise the capped runs could
      // meet their limits by chance.
      EXPECT_GT(fetcher->peak_per_host, 2) << "no cap";
    } else {
      // Equality and not just an upper bound: the cap must not be exceeded, but it must also be
      // used in full, so a batch that ran one transfer at a time would fail with cap 2.
      EXPECT_EQ(fetcher->peak_per_host, static_cast<int>(cap)) << "cap " << cap;
    }
  }
}

TEST(StreamingEnrichment, TimeoutReachesTheFetches) {
  std::map<std::string, TimedFetcher::Entry> site;
  std::vector<std::string> links;
  for (int i = 0; i < 12; ++i) {
    links.push_back("https://shop.example/p/" + std::to_string(i));
    site[links.back()] = {product_page("Item", "S"), 2};
  }
  std::vector<VisualMatch> matches(links.size(), match("Item", ""));
  auto fetcher = std::make_shared<TimedFetcher>(site);
  (void)_run_coroutine(CommerceEnricher::enrich_matches_deep_async(
      matches, std::nullopt, {.fetcher = fetcher, .direct_urls = links, .timeout = 2}));
  // The fetcher collects the distinct timeouts it was given. A set holding just 2 means that none
  // of the twelve requests fell back to another value.
  EXPECT_EQ(fetcher->timeouts, std::set<int>{2});
}

// Cancelling the awaiting coroutine stops the batch: transfers are cancelled
// and the cancellation propagates once the parses handed out have ended.
TEST(StreamingEnrichment, CancellationStopsTheBatchAndPropagates) {
  std::map<std::string, TimedFetcher::Entry> site;
  std::vector<std::string> links;
  for (int i = 0; i < 10; ++i) {
    links.push_back("https://s" + std::to_string(i) + ".example/p");
    // The first page arrives after 5 ms and the others would take 10 seconds. The stop at 50 ms
    // therefore meets a batch that has begun and still has transfers waiting.
    site[links.back()] = {product_page("Item", "S"), i == 0 ? 5 : 10000};
  }
  for (unsigned jobs : {1U, 4U}) {
    auto fetcher = std::make_shared<TimedFetcher>(site);
    std::vector<VisualMatch> matches(links.size(), match("Item", ""));
    asio::io_context ctx;
    asio::cancellation_signal stop;
    std::exception_ptr error;
    bool completed = false;
    // The cancellation slot is tied to the completion handler, so emitting the signal cancels the
    // coroutine and whatever it is awaiting. The signal must stay alive until run() returns, which
    // is why it is declared in this scope.
    asio::co_spawn(ctx,
                   CommerceEnricher::enrich_matches_deep_async(
                       matches, std::nullopt, {.fetcher = fetcher, .direct_urls = links, .jobs = jobs}),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, auto) {
                     error = e;
                     completed = true;
                   }));
    asio::steady_timer timer(ctx, std::chrono::milliseconds(50));
    timer.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    ctx.run();
    // run() returns only when no work is left. Ending within 5 seconds, half of the long delay,
    // shows that the waiting transfers were cancelled and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(completed);
    // The handler must have been called, and with an error. A batch that swallowed the
    // cancellation and returned a partial list would fail here.
    ASSERT_TRUE(error) << "jobs " << jobs;
    EXPECT_THROW(std::rethrow_exception(error), boost::system::system_error);
  }
  // Saved pages: the pool stops claiming pages and the batch unwinds.
  std::map<std::string, TimedFetcher::Entry> saved_site;
  std::vector<std::string> saved_links;
  for (int i = 0; i < 400; ++i) {
    saved_links.push_back("https://s.example/p/" + std::to_string(i));
    saved_site[saved_links.back()] = {product_page("Item", "S")};
  }
  for (unsigned jobs : {1U, 4U}) {
    auto saved = std::make_shared<CountingSavedPages>(saved_site);
    // 400 pages at 5 ms each take about 2 seconds one by one, and about half a second with four at
    // a time. Both are far longer than the 30 ms after which the batch is stopped.
    saved->delay = std::chrono::milliseconds(5);
    std::vector<VisualMatch> matches(saved_links.size(), match("Item", ""));
    asio::io_context ctx;
    asio::cancellation_signal stop;
    std::exception_ptr error;
    asio::co_spawn(ctx,
                   CommerceEnricher::enrich_matches_deep_async(
                       matches, std::nullopt, {.fetcher = saved, .direct_urls = saved_links, .jobs = jobs}),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, auto) { error = e; }));
    asio::steady_timer timer(ctx, std::chrono::milliseconds(30));
    timer.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
    ctx.run();
    ASSERT_TRUE(error) << "saved pages, jobs " << jobs;
    EXPECT_THROW(std::rethrow_exception(error), boost::system::system_error);
    const std::lock_guard lock(saved->mutex_);
    // Some links must be left unread. If the readers ignored the stop and worked through the list
    // before the batch unwound, the count would reach 400.
    EXPECT_LT(saved->reads.size(), saved_links.size()) << "saved pages, jobs " << jobs;
  }
}

}  // namespace
