// Runs the built quorvant-commerce tool as a subprocess in a scratch folder
// of its own: standard input from a text, standard output and error and the
// exit status captured.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

namespace quorvant::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// `s` as one shell word.
inline std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

struct ToolRun {
  int status = -1;  // exit status, or 128 + the signal that ended the tool
  std::string out;
  std::string err;
};

/// A test fixture with a scratch folder per test that runs tools in it.
class ToolTest : public ScratchTest {
 protected:
  [[nodiscard]] std::filesystem::path path(const std::string& name) const { return dir() / name; }
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(path(name).parent_path());
    std::ofstream(path(name), std::ios::binary) << text;
  }

  /// Runs `tool` with `args` (shell words) and `input` on standard input.
  [[nodiscard]] ToolRun run(const std::string& tool, const std::string& args, const std::string& input = "") const {
    write("stdin.txt", input);
    return run_shell(tool, "<" + shell_word(path("stdin.txt").string()) + " " + args);
  }

  /// Runs `tool` with `args` (shell words; redirections in them win over the
  /// default ones, which send standard output and error to files).
  [[nodiscard]] ToolRun run_shell(const std::string& tool, const std::string& args) const {
    const auto out = path("stdout.txt");
    const auto err = path("stderr.txt");
    const std::string cmd =
        "exec " + shell_word(tool) + " >" + shell_word(out.string()) + " 2>" + shell_word(err.string()) + " " + args;
    const int raw = std::system(cmd.c_str());
    ToolRun r;
    if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) r.status = 128 + WTERMSIG(raw);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

};

#ifdef QUORVANT_TOOL
/// ToolTest for the quorvant-commerce tool that the test target names.
class QuorvantToolTest : public ToolTest {
 protected:
  [[nodiscard]] ToolRun run(const std::string& args, const std::string& input = "") const {
    return ToolTest::run(QUORVANT_TOOL, args, input);
  }
  [[nodiscard]] ToolRun run_shell(const std::string& args) const { return ToolTest::run_shell(QUORVANT_TOOL, args); }
};
#endif

}  // namespace quorvant::testing
