// The tool's JSON-lines input, through the real subcommands: the first byte
// picks the subcommand, the rest is its standard input under --jsonl.
// Invariants: only the three error kinds are reported, never an escaping
// exception; one output line per non-blank input line, each a JSON value, and
// each failed line an {"error": {"type", "message"}} object; the exit status
// is 1 exactly when some line failed.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/json/value.hpp>

#include "commands.hpp"
#include "fuzz_support.hpp"
#include "quorvant/platform/json.hpp"

namespace {

constexpr std::size_t INPUT_CAP = 64 * 1024;

constexpr const char* SUBCOMMANDS[] = {"unwrap", "domain", "price", "classify", "page", "embedded"};

// The lines that run_jsonl answers: split at LF, a final CR dropped, lines of
// only spaces and tabs skipped.
std::size_t answered_lines(std::string_view in) {
  std::size_t n = 0;
  while (!in.empty()) {
    const std::size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > INPUT_CAP) return 0;
  const char* name = SUBCOMMANDS[data[0] % std::size(SUBCOMMANDS)];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::istringstream in(input);
  std::ostringstream out;
  std::streambuf* old_in = std::cin.rdbuf(in.rdbuf());
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::cin.clear();

  CLI::App app;
  quorvant::cli::Context ctx;
  quorvant::cli::add_links_commands(app, ctx);
  quorvant::cli::add_price_commands(app, ctx);
  quorvant::cli::add_page_command(app, ctx);
  quorvant::cli::add_embedded_command(app, ctx);
  std::vector<std::string> args{"--jsonl", name};  // CLI11 reads the vector from the back
  app.parse(args);

  std::cin.rdbuf(old_in);
  std::cout.rdbuf(old_out);
  std::cin.clear();

  const std::string output = out.str();
  const std::string context = std::string(name) + "\n" + input.substr(0, 4000);
  std::size_t lines = 0;
  bool failed = false;
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    FUZZ_CHECK(lf != std::string_view::npos, context + "\n  output: " + output);
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    ++lines;
    // Our own reader takes back every line, Infinity and NaN included.
    const auto read = quorvant::platform::json::parse(line);
    FUZZ_CHECK(read.has_value(), context + "\n  line: " + std::string(line));
    const boost::json::value& v = *read;
    if (const auto* o = v.if_object(); o != nullptr && o->size() == 1 && o->contains("error")) {
      const auto& e = o->at("error");
      // type and message, and the field at fault where there is one
      FUZZ_CHECK(e.is_object() && (e.as_object().size() == 2 || e.as_object().size() == 3), context);
      const auto* type = e.as_object().if_contains("type");
      const auto* message = e.as_object().if_contains("message");
      const auto* field = e.as_object().if_contains("field");
      FUZZ_CHECK(type && type->is_string() && message && message->is_string(), context);
      FUZZ_CHECK(e.as_object().size() == 2 || (field != nullptr && field->is_string()), context);
      FUZZ_CHECK(type->as_string() == "TypeError" || type->as_string() == "ValueError" ||
                     type->as_string() == "JSONError",
                 context + "\n  line: " + std::string(line));
      failed = true;
    }
  }
  FUZZ_CHECK(lines == answered_lines(input), context + "\n  output: " + output);
  FUZZ_CHECK(ctx.exit_code == (failed ? 1 : 0), context + "\n  output: " + output);
  return 0;
}
