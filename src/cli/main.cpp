// quorvant-commerce: the command-line face of the library. Each subcommand
// lives in its own file (see commands.hpp).
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.hpp"

int main(int argc, char** argv) {
  // The tool reads and writes only through iostreams: unsynchronised streams
  // read standard input in blocks instead of a character at a time.
  std::ios::sync_with_stdio(false);
  CLI::App app{
      "quorvant-commerce: turn visual-search matches into commerce intelligence\n"
      "(direct links, fetched pages, product data, prices, page and seller kinds, scores)."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "quorvant-commerce 0.1.0");
  quorvant::cli::Context ctx;
  quorvant::cli::add_links_commands(app, ctx);
  quorvant::cli::add_price_commands(app, ctx);
  quorvant::cli::add_embedded_command(app, ctx);
  quorvant::cli::add_page_command(app, ctx);
  quorvant::cli::add_fetch_command(app, ctx);
  quorvant::cli::add_enrich_command(app, ctx);
  quorvant::cli::add_report_command(app, ctx);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::cerr << "quorvant-commerce: " << e.what() << '\n';
    return 2;
  }
  return ctx.exit_code;
}
