// page: the metadata of one destination page, or of one JSON object per line.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "commands.hpp"
#include "jsonl.hpp"
#include "process.hpp"
#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/platform/json.hpp"

namespace quorvant::cli {

namespace {

namespace json = boost::json;
using commerce::DestinationMetadataParser;

// Turns links and what a search service said about them into one line of metadata JSON each. The
// input is either a JSON object per line, read by page_line with its own fields, or command line
// values that run_page prepares once and applies to each link. Both ways end in the same parser
// call with the same extraction profile, and a missing page, price or stock state is passed on as
// absent rather than as an empty value.
struct PageOptions {
  std::optional<std::string> url;
  std::optional<std::string> html_file;
  std::string title;
  std::string merchant;
  std::optional<std::string> price;
  std::optional<std::string> currency;
  bool in_stock = false;
  bool out_of_stock = false;
  std::string rank = "1";
  bool jsonl = false;
  std::string profile = "standard";
};

// "initial_price": null/missing, or {"raw": str, "amount": number, "currency": str}.
std::optional<models::NormalizedPrice> read_price(const json::object& o) {
  auto it = o.find("initial_price");
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_object()) throw FieldTypeError("dict or None", "initial_price");
  const json::object& p = it->value().get_object();
  models::NormalizedPrice price;
  // The nested reads run under the outer field's name, in line with the "initial_price.amount"
  // path given in the errors below.
  price.raw = within("initial_price", [&] { return req_str(p, "raw"); });
  auto amount = p.find("amount");
  // A missing price is allowed, but a price object without an amount is refused.
  if (amount == p.end()) throw FieldTypeError("float", "initial_price.amount");
  const json::value& a = amount->value();
  // A number, integers beyond 64 bits included (one too large for a float is
  // refused as the host's float() refuses it); true and false are 1 and 0, as
  // the host's booleans are integers.
  const std::optional<double> amount_value =
      a.is_bool() ? std::optional<double>(a.get_bool() ? 1.0 : 0.0) : platform::json::as_float(a);
  if (!amount_value) throw FieldTypeError("float", "initial_price.amount");
  price.amount = *amount_value;
  price.currency = within("initial_price", [&] { return req_str(p, "currency"); });
  return price;
}

// Reads the fields in a fixed order, so when several are bad the first one read decides the error.
// The link is required; title and merchant default to empty text and the rank to 1.
std::string page_line(const json::object& o, commerce::ExtractionProfile profile) {
  const auto html = opt_str(o, "html");
  const std::string url = req_str(o, "direct_url");
  const std::string title = str_or(o, "initial_title", "");
  const std::string merchant = str_or(o, "initial_merchant", "");
  const auto price = read_price(o);
  const auto stock = opt_bool(o, "initial_stock");
  const long long rank = int_or(o, "rank", 1);
  // A view into html, which must stay alive until the parser returns. Without the field the view
  // stays unset, which the parser can tell from an empty page.
  std::optional<std::string_view> page;
  if (html) page = *html;
  return compact_json(
      DestinationMetadataParser::parse_metadata(page, url, title, merchant, price, stock, rank, profile).to_json());
}

void run_page(const PageOptions& opt, Context& ctx) {
  // Relies on the IsMember check on --profile, which lets through just the two known names.
  const commerce::ExtractionProfile profile = *commerce::profile_named(opt.profile);
  if (opt.jsonl) {
    // Of the command line values, the profile alone is used in this mode; link, title, price,
    // stock and rank come from each object.
    ctx.exit_code = run_jsonl(std::cin, std::cout, [profile](const json::object& o) { return page_line(o, profile); });
    return;
  }
  const auto rank = saturating_integer(opt.rank);
  if (!rank) throw UsageError("page: --rank: not an integer: " + opt.rank);
  // A missing link and "-" both mean one link per line of standard input.
  const bool from_lines = !opt.url || *opt.url == "-";
  // One saved page cannot belong to a whole list of links. The check also keeps "--html -" from
  // competing with the links for standard input.
  if (from_lines && opt.html_file) throw UsageError("page: --html needs a URL argument");
  std::optional<std::string> html;
  if (opt.html_file) html = read_input_file(*opt.html_file, "page");
  std::optional<models::NormalizedPrice> price;
  if (opt.price) {
    std::optional<std::string_view> hint;
    if (opt.currency) hint = *opt.currency;
    // Parsed once and shared by the links. Price text that yields no price leaves the value unset,
    // as if --price had not been given.
    price = commerce::PriceNormalizer::parse(std::string_view(*opt.price), hint);
  }
  // Three states: in stock, out of stock, or unset when neither flag is given. The flags exclude
  // each other, so the order of the two tests does not matter.
  std::optional<bool> stock;
  if (opt.in_stock) stock = true;
  if (opt.out_of_stock) stock = false;
  std::optional<std::string_view> page;
  if (html) page = *html;
  std::vector<std::string> urls;
  // The list stays empty for line input, which makes run_plain read the links from standard input.
  if (!from_lines) urls.push_back(*opt.url);
  ctx.exit_code = run_plain(urls, std::cin, std::cout, "page", [&](const std::string& url) {
    // Title, merchant, price, stock and rank are the same for each link, so three input lines all
    // get rank 1 by default.
    return compact_json(
        DestinationMetadataParser::parse_metadata(page, url, opt.title, opt.merchant, price, stock, *rank, profile)
            .to_json());
  });
}

}  // namespace

void add_page_command(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("page", "Print the metadata of one destination page as JSON");
  auto opt = std::make_shared<PageOptions>();
  cmd->add_option("URL", opt->url, "the direct link of the page (none or -: one link per line of standard input, "
                  "each parsed without a page)");
  cmd->add_option("--html", opt->html_file, "file holding the page (-: standard input); none: no page");
  cmd->add_option("--title", opt->title, "the search service's title");
  cmd->add_option("--merchant", opt->merchant, "the merchant fall-back (source name or domain)");
  cmd->add_option("--price", opt->price, "the search service's price text");
  cmd->add_option("--currency", opt->currency, "currency hint for --price");
  auto* in = cmd->add_flag("--in-stock", opt->in_stock, "the search service reports the item in stock");
  auto* out = cmd->add_flag("--out-of-stock", opt->out_of_stock, "the search service reports it out of stock");
  // Giving both flags is refused during parsing; run_page relies on this.
  in->excludes(out);
  cmd->add_option("--rank", opt->rank, "the match's position, counted from 1")->default_val("1");
  cmd->add_flag("--jsonl", opt->jsonl,
                "read {\"html\", \"direct_url\", \"initial_title\", \"initial_merchant\", \"initial_price\", "
                "\"initial_stock\", \"rank\"} objects, write one metadata object per line");
  cmd->add_option("--profile", opt->profile, "extraction rules: standard, or extended (more sources)")
      ->check(CLI::IsMember({"standard", "extended"}))
      ->default_val("standard");
  // The options are shared with the callback because it runs after this function has returned.
  cmd->callback([&ctx, opt] { run_page(*opt, ctx); });
}

}  // namespace quorvant::cli
