// price and classify: price normalisation and merchant classification.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "jsonl.hpp"
#include "quorvant/commerce/normalise/merchant_classifier.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/models.hpp"

namespace quorvant::cli {

namespace {

using commerce::MerchantClassifier;
using commerce::PriceNormalizer;

// Wraps the price parser and the merchant classifier as two subcommands, each with a plain mode
// and a JSON lines mode. Both modes of a command end in the same library call and differ in where
// the values come from and how the result is written. Optional text travels as optional views, so
// an option left out stays distinct from one given as empty text, and the strings behind the views
// must outlive the call. A price text that yields no price prints null.
std::string price_json(std::optional<std::string_view> raw, std::optional<std::string_view> hint) {
  const auto price = PriceNormalizer::parse(raw, hint);
  return price ? compact_json(price->model_dump_json()) : std::string("null");
}

// The result borrows from the argument, so callers pass named variables rather than temporaries.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

void add_price_command(CLI::App& app, Context& ctx) {
  struct Args {
    std::vector<std::string> texts;
    std::string hint;
    bool jsonl = false;
  };
  // Shared with the callback, which runs once registration is over and this function's own
  // variables are gone.
  auto args = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("price", "Print the normalised price of each price text as JSON (null when none)");
  cmd->add_option("TEXT", args->texts, "price texts (none or -: one per line of standard input)");
  auto* hint = cmd->add_option("--hint", args->hint, "currency symbol or code to use when the text has none");
  cmd->add_flag("--jsonl", args->jsonl,
                "read {\"raw_price\": str|null, \"currency_hint\": str|null} objects, one per line");
  // The option pointer stays valid because the subcommand owns the option.
  cmd->callback([&ctx, args, hint] {
    if (args->jsonl) {
      ctx.exit_code = run_jsonl(std::cin, std::cout, [](const boost::json::object& o) {
        // Named variables keep both texts alive while price_json uses views of them.
        const auto raw = opt_str(o, "raw_price");
        const auto hint_text = opt_str(o, "currency_hint");
        return price_json(view_of(raw), view_of(hint_text));
      });
      return;
    }
    // The count tells the two cases apart: --hint "" passes an empty hint, while no --hint passes
    // none.
    const auto given_hint = hint->count() > 0 ? std::optional<std::string_view>(args->hint) : std::nullopt;
    // The hint is copied as a view; its text stays in args, which the running callback holds.
    ctx.exit_code = run_plain(args->texts, std::cin, std::cout, "price",
                              [given_hint](const std::string& t) { return price_json(t, given_hint); });
  });
}

void add_classify_command(CLI::App& app, Context& ctx) {
  struct Args {
    std::string domain;
    std::string title;
    std::string brand;
    std::string merchant;
    bool jsonl = false;
  };
  auto args = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("classify", "Print the seller category of a domain");
  auto* domain = cmd->add_option("DOMAIN", args->domain,
                  "the merchant's domain, such as shop.acme-tools.com (none or -: one per line of standard input)");
  cmd->add_option("--title", args->title, "title of the page");
  auto* brand = cmd->add_option("--brand", args->brand, "brand named on the page");
  auto* merchant = cmd->add_option("--merchant", args->merchant, "merchant name of the page");
  cmd->add_flag("--jsonl", args->jsonl,
                "read {\"domain\", \"title\", \"brand\", \"merchant_name\"} objects, write JSON strings, one per line");
  cmd->callback([&ctx, args, domain, brand, merchant] {
    if (args->jsonl) {
      ctx.exit_code = run_jsonl(std::cin, std::cout, [](const boost::json::object& o) {
        // The domain is required and a missing title becomes empty text, while a missing brand or
        // merchant is passed on as absent.
        const auto d = req_str(o, "domain");
        const auto title = str_or(o, "title", "");
        const auto b = opt_str(o, "brand");
        const auto m = opt_str(o, "merchant_name");
        // Written as a quoted JSON string; the plain mode hands over the bare category name.
        return json_string(models::value(MerchantClassifier::classify(d, title, view_of(b), view_of(m))));
      });
      return;
    }
    // An empty brand or merchant given on the command line still counts as given.
    const auto b = brand->count() > 0 ? std::optional<std::string_view>(args->brand) : std::nullopt;
    const auto m = merchant->count() > 0 ? std::optional<std::string_view>(args->merchant) : std::nullopt;
    std::vector<std::string> domains;
    // With no DOMAIN the list stays empty and run_plain takes one domain per line from standard
    // input.
    if (domain->count() > 0) domains.push_back(args->domain);
    // Capturing by reference is enough, since run_plain uses the function before this callback
    // returns. The same title, brand and merchant apply to each domain read.
    ctx.exit_code = run_plain(domains, std::cin, std::cout, "classify", [&](const std::string& d) {
      return std::string(models::value(MerchantClassifier::classify(d, args->title, b, m)));
    });
  });
}

}  // namespace

void add_price_commands(CLI::App& app, Context& ctx) {
  add_price_command(app, ctx);
  add_classify_command(app, ctx);
}

}  // namespace quorvant::cli
