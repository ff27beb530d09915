// embedded: the data a page embeds (meta tags, JSON-LD products, page-data
// product, title), as one JSON object per page.
#include <iostream>
#include <memory>
#include <string>

#include "commands.hpp"
#include "jsonl.hpp"
#include "process.hpp"
#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::cli {

namespace {

namespace pj = platform::json;
using commerce::DestinationMetadataParser;

// Joins one JSON object as text: the extractors run over the same UTF-8 view of the page, and
// their results are appended in the fixed order meta, ld_products, next_product, title. The
// subcommand hands it either the "html" field of each JSON line or one whole input, and the
// returned text carries no newline of its own.
std::string embedded_json(std::string_view raw_html) {
  // Declared before the view and kept to the end of the function, because html may point into it.
  std::string storage;
  const std::string_view html = platform::text::ensure_utf8(raw_html, storage);
  const auto meta = DestinationMetadataParser::_extract_meta_tags(html);
  const auto ld = DestinationMetadataParser::_find_ld_json_products(html);
  const auto next = DestinationMetadataParser::_find_next_data_product(html);
  const auto title = DestinationMetadataParser::_extract_html_title(html);

  std::string out = "{\"meta\":{";
  bool first = true;
  for (const auto& [key, content] : meta.entries()) {
    if (!first) out.push_back(',');
    first = false;
    out += pj::quote(key);
    out.push_back(':');
    out += pj::quote(content);
  }
  out += "},\"ld_products\":[";
  // The flag is used again for the second list and must be reset, or the first product would get a
  // leading comma.
  first = true;
  for (const boost::json::object* product : ld.products) {
    if (!first) out.push_back(',');
    first = false;
    // The list holds pointers, so each object is copied into a value for the dump.
    out += pj::dump_compact(boost::json::value(*product));
  }
  out += "],\"next_product\":";
  // A page without such a product still gets the key, with null as its value.
  out += next.product != nullptr ? pj::dump_compact(boost::json::value(*next.product)) : "null";
  out += ",\"title\":";
  out += title ? pj::quote(*title) : "null";
  out.push_back('}');
  return out;
}

}  // namespace

void add_embedded_command(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand(
      "embedded", "Print the meta tags, JSON-LD products, page-data product and title of a page");
  auto file = std::make_shared<std::string>();
  auto jsonl = std::make_shared<bool>(false);
  cmd->add_option("FILE", *file, "saved page (none or -: standard input)");
  cmd->add_flag("--jsonl", *jsonl, "read {\"html\": ...} objects, write JSON results, one per line");
  cmd->callback([&ctx, file, jsonl] {
    if (*jsonl) {
      ctx.exit_code = run_jsonl(std::cin, std::cout, [](const boost::json::object& o) {
        return embedded_json(req_str(o, "html"));
      });
      return;
    }
    // An empty FILE and "-" both read standard input.
    std::cout << embedded_json(read_input_file(file->empty() ? "-" : *file, "embedded")) << '\n';
  });
}

}  // namespace quorvant::cli
