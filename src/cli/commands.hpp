// The tool's subcommands. Each file adds its subcommands to the application;
// a subcommand's callback stores the process exit status in the context.
#pragma once

#include <CLI/CLI.hpp>

namespace quorvant::cli {

struct Context {
  int exit_code = 0;
};

void add_links_commands(CLI::App& app, Context& ctx);     // unwrap, domain
void add_price_commands(CLI::App& app, Context& ctx);     // price, classify
void add_embedded_command(CLI::App& app, Context& ctx);   // embedded
void add_page_command(CLI::App& app, Context& ctx);       // page
void add_fetch_command(CLI::App& app, Context& ctx);      // fetch
void add_enrich_command(CLI::App& app, Context& ctx);     // enrich
void add_report_command(CLI::App& app, Context& ctx);     // report

}  // namespace quorvant::cli
