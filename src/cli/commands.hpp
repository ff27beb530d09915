// The tool's subcommands. Each file adds its subcommands to the application;
// a subcommand's callback stores the process exit status in the context.
#pragma once

#include <string_view>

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

// The subcommands that fetch live in a second program beside the tool,
// FETCHING_TOOL, so that the tool itself loads no libcurl (start-up of every
// other subcommand); the tool lists them and hands their runs over.
inline constexpr const char* FETCH_SUMMARY =
    "Fetch the distinct links into a page archive; print how each fetch ended, one JSON line per link";
inline constexpr const char* ENRICH_SUMMARY = "Enrich visual matches: fetch their pages, read product data, score";
inline constexpr const char* FETCHING_TOOL = "quorvant-commerce-net";
/// Lists enrich and fetch under their summaries (for --help).
void add_fetching_commands(CLI::App& app);
/// Whether `word` names a subcommand that fetches.
[[nodiscard]] bool is_fetching_command(std::string_view word) noexcept;
/// Replaces this process with FETCHING_TOOL (found beside this program) run
/// with the same arguments; returns only when that fails, with the exit
/// status to use after the error line was written.
int run_fetching_tool(char** argv);
void add_report_command(CLI::App& app, Context& ctx);     // report

}  // namespace quorvant::cli
