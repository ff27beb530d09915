// quorvant-commerce: the command-line face of the library. Each subcommand
// lives in its own file (see commands.hpp); process.hpp holds the conventions
// every subcommand shares (exit statuses, output, interruption).
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "process.hpp"
#include "quorvant/version.hpp"

namespace {

using namespace quorvant::cli;

// The subcommand names, comma-separated.
std::string subcommand_list(CLI::App& app) {
  std::string names;
  for (const auto* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (!names.empty()) names += ", ";
    names += sub->get_name();
  }
  return names;
}

bool is_subcommand(CLI::App& app, std::string_view word) {
  const auto subs = app.get_subcommands([word](CLI::App* sub) { return sub->check_name(std::string(word)); });
  return !subs.empty();
}

int run(int argc, char** argv) {
  CLI::App app{
      "quorvant-commerce: turn visual-search matches into commerce intelligence\n"
      "(direct links, fetched pages, product data, prices, page and seller kinds, scores)."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "quorvant-commerce " QUORVANT_COMMERCE_VERSION);
  Context ctx;
  add_links_commands(app, ctx);
  add_price_commands(app, ctx);
  add_embedded_command(app, ctx);
  add_page_command(app, ctx);
#ifdef QUORVANT_CLI_FETCHING_APART
  add_fetching_commands(app);
  if (argc > 1 && is_fetching_command(argv[1])) return run_fetching_tool(argv);
#else
  add_fetch_command(app, ctx);
  add_enrich_command(app, ctx);
#endif
  add_report_command(app, ctx);

  // The first word that is not an option must name a subcommand.
  if (argc > 1 && argv[1][0] != '-' && !is_subcommand(app, argv[1])) {
    status_line("", std::string("unknown subcommand \"") + argv[1] + "\" (subcommands: " + subcommand_list(app) +
                        ")");
    return exit_status::USAGE;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    std::string where;
    for (const auto* sub : app.get_subcommands()) where = sub->get_name();
    status_line(where, std::string(e.what()) + " (see --help)");
    return exit_status::USAGE;
  } catch (const std::exception& e) {
    // UsageError, and what a subcommand did not handle itself (such as an
    // output folder that cannot be made).
    status_line("", e.what());
    return exit_status::USAGE;
  }
  return ctx.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  handle_interruption();
  // Unsynchronised streams read standard input in blocks instead of a
  // character at a time.
  std::ios::sync_with_stdio(false);
  const CheckedStdout out;
  return run(argc, argv);
}
