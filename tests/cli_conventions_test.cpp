// End to end: the conventions every subcommand of the tool shares: exit
// statuses of usage errors, checked writes of standard output, a closed pipe,
// Ctrl-C.
#include "quorvant/version.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/tool_run.hpp"

namespace {

// Quotes a word for the shell, since the command lines below are text that a shell splits.
const auto sh = quorvant::testing::shell_word;
using quorvant::testing::slurp;
using CliConventions = quorvant::testing::QuorvantToolTest;

TEST_F(CliConventions, UsageErrorsExitWith2AndSayWhatIsWrong) {
  struct Case {
    const char* args;
    const char* err;  // a part of standard error
  } cases[] = {
      {"frobnicate", "quorvant-commerce: unknown subcommand \"frobnicate\" (subcommands: unwrap, domain, price, "
                     "classify, embedded, page, fetch, enrich"},
      {"", "quorvant-commerce: A subcommand is required"},
      {"page --rank x https://a.example/", "quorvant-commerce: page: --rank: not an integer: x"},
      {"fetch --out x --workers y", "quorvant-commerce: fetch: Could not convert: --workers = y"},
      {"unwrap https://a.example/ --bogus", "quorvant-commerce: unwrap: The following argument was not expected"},
      {"fetch https://a.example/", "quorvant-commerce: fetch: --out is required"},
      {"page --title", "quorvant-commerce: page: --title: 1 required"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
  }
}

// Start-up: only the subcommands that fetch pay for loading libcurl (they run
// in the fetching program beside the tool).
TEST_F(CliConventions, OnlyTheSubcommandsThatFetchLoadLibcurl) {
  struct Case {
    const char* args;
    bool loads_curl;
  } cases[] = {
      {"price 1", false}, {"unwrap https://a.example/", false}, {"page https://a.example/", false},
      {"--help", false},  {"enrich --help", true},               {"fetch --help", true},
  };
  for (const auto& c : cases) {
    // LD_DEBUG=libs makes the glibc loader report the libraries it looks up on standard error,
    // here sent to a file. The variable is inherited, so a second program started by the tool
    // reports as well.
    const std::string cmd = "LD_DEBUG=libs " + sh(QUORVANT_TOOL) + " " + c.args + " </dev/null >/dev/null 2>" +
                            sh(path("libs.txt").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.args;
    const std::string libs = slurp(path("libs.txt"));
    // Without this check an empty report would satisfy the rows that expect no libcurl.
    EXPECT_NE(libs.find("libstdc++"), std::string::npos) << c.args;  // the report is there
    EXPECT_EQ(libs.find("libcurl") != std::string::npos, c.loads_curl) << c.args;
  }
}

TEST_F(CliConventions, VersionComesFromTheGeneratedHeader) {
  const auto r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quorvant-commerce " QUORVANT_COMMERCE_VERSION "\n");
}

TEST_F(CliConventions, AFullDiskIsAWriteErrorWithStatus1) {
  write("page.html", "<title>Lamp</title>");
  write("matches.json", R"([{"title": "Lamp", "link": "https://a.example/"}])");
  write("pages.json", R"({"https://a.example/": "<title>Lamp</title>"})");
  const std::string page = sh(path("page.html").string());
  const std::string commands[] = {
      "--help",
      "unwrap https://a.example/",
      "domain --jsonl",
      "price '$5'",
      "classify a.example",
      "embedded " + page,
      "page https://a.example/ --html " + page,
      "enrich " + sh(path("matches.json").string()) + " --pages " + sh(path("pages.json").string()),
  };
  // /dev/full opens normally and fails writes with ENOSPC, so a command passes only if it checks
  // the outcome of its output. The input line serves domain --jsonl, the one command here that
  // reads standard input.
  for (const auto& args : commands) {
    const auto r = run(args + " >/dev/full", "{\"url\": \"https://a.example/\"}\n");
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "quorvant-commerce: write error: No space left on device\n") << args;
  }
}

TEST_F(CliConventions, AClosedPipeEndsTheToolSilentlyAsCatIsEnded) {
  std::string links;
  // Close to 3 MB of output, far beyond what a pipe buffers, so the tool is still writing when
  // head leaves after one line.
  for (int i = 0; i < 100000; ++i) links += "https://a.example/item/" + std::to_string(i) + "\n";
  write("links.txt", links);
  // The braces keep the tool and echo on the left of the pipe: $? there is the tool's status,
  // while the pipeline as a whole returns head's, which system() reports.
  const std::string cmd = "{ " + sh(QUORVANT_TOOL) + " unwrap <" + sh(path("links.txt").string()) + " 2>" +
                          sh(path("err").string()) + "; echo $? >" + sh(path("status").string()) +
                          "; } | head -n 1 >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(path("status")), "141\n");  // 128 + SIGPIPE
  EXPECT_EQ(slurp(path("err")), "");
}

TEST_F(CliConventions, CtrlCEndsWithStatus130) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Only system calls run between fork and exec, and _exit skips the exit handlers and buffers
  // copied from the test process. Closing in[1] matters: a child holding the write end of its own
  // input would see no end of file.
  if (child == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(QUORVANT_TOOL, QUORVANT_TOOL, "unwrap", "--jsonl", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Once the first answer is back, the tool is running and waits for more input.
  const std::string line = "{\"url\": \"https://a.example/?utm_source=x\"}\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char answer[64] = {};
  // This blocks until the tool answers, which requires it to flush the line while its input is
  // still open. The zeroed buffer keeps the text terminated for the comparison.
  ASSERT_GT(::read(out[0], answer, sizeof answer), 0);
  EXPECT_STREQ(answer, "\"https://a.example/\"\n");
  ::kill(child, SIGINT);
  int raw = 0;
  // The write end of the input stays open until the tool is gone, so the signal and not an end of
  // input must have stopped it.
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  ::close(in[1]);
  ::close(out[0]);
  // The tool has to exit by itself with 128 + 2; death by the signal would fail here, although a
  // shell would show 130 for both.
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 130);
}

}  // namespace
