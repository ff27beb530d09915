// unwrap and domain: the link tools.
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "jsonl.hpp"
#include "quorvant/commerce/normalise/url_unwrapper.hpp"

namespace quorvant::cli {

namespace {

using LinkFn = std::string (*)(std::string_view);

// Registers one subcommand around a function from link to text, so that unwrap and domain share
// their options and input handling and differ in name, help and function alone. The options live
// in shared pointers, since the callback runs after registration has returned.
void add_link_command(CLI::App& app, Context& ctx, const char* name, const char* help, LinkFn fn) {
  auto* cmd = app.add_subcommand(name, help);
  auto urls = std::make_shared<std::vector<std::string>>();
  auto jsonl = std::make_shared<bool>(false);
  cmd->add_option("URL", *urls, "links (none or -: one per line of standard input)");
  cmd->add_flag("--jsonl", *jsonl, "read {\"url\": ...} objects, write JSON results, one per line");
  // name is captured as a pointer, so callers must pass text that lives as long as the app, such
  // as a literal.
  cmd->callback([&ctx, urls, jsonl, fn, name] {
    if (*jsonl) {
      ctx.exit_code = run_jsonl(std::cin, std::cout, [fn](const boost::json::object& o) {
        // Quoted as a JSON string here, whereas the plain mode below hands over the bare text.
        return json_string(fn(req_str(o, "url")));
      });
      return;
    }
    ctx.exit_code = run_plain(*urls, std::cin, std::cout, name, [fn](const std::string& url) { return fn(url); });
  });
}

}  // namespace

void add_links_commands(CLI::App& app, Context& ctx) {
  add_link_command(app, ctx, "unwrap", "Print the direct, cleaned link of each link",
                   &commerce::URLUnwrapper::unwrap);
  add_link_command(app, ctx, "domain", "Print the domain of each link",
                   &commerce::URLUnwrapper::extract_domain);
}

}  // namespace quorvant::cli
