// The tool's hand-over of enrich and fetch to the fetching program beside it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.hpp"
#include "process.hpp"

namespace quorvant::cli {

void add_fetching_commands(CLI::App& app) {
  // Never parsed here: main hands these runs over before parsing.
  app.add_subcommand("fetch", FETCH_SUMMARY)->allow_extras();
  app.add_subcommand("enrich", ENRICH_SUMMARY)->allow_extras();
}

bool is_fetching_command(std::string_view word) noexcept { return word == "enrich" || word == "fetch"; }

int run_fetching_tool(char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto tool = (ec ? std::filesystem::path(argv[0]) : self).parent_path() / FETCHING_TOOL;
  ::execv(tool.c_str(), argv);
  status_line(argv[1], "cannot start " + tool.string() + ": " + std::strerror(errno));
  return exit_status::FAILURE;
}

}  // namespace quorvant::cli
