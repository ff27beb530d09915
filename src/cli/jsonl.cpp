#include "jsonl.hpp"

#include <istream>
#include <ostream>

#include <boost/json/serialize.hpp>

#include "quorvant/errors.hpp"
#include "quorvant/platform/json.hpp"

namespace quorvant::cli {

namespace json = boost::json;

std::string error_line(std::string_view type, std::string_view message) {
  json::object inner;
  inner["type"] = type;
  inner["message"] = message;
  json::object outer;
  outer["error"] = std::move(inner);
  return json::serialize(outer);
}

int run_jsonl(std::istream& in, std::ostream& out, const LineHandler& handle) {
  int status = 0;
  std::string line;
  for (;;) {
    // Before waiting for input, answers so far are flushed: a reader waiting
    // for each answer (a terminal, a driving process) gets it at once, while
    // a batch already buffered is written in blocks.
    if (in.rdbuf()->in_avail() <= 0) out.flush();
    if (!std::getline(in, line)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto value = platform::json::parse(line);
    if (!value) {
      out << error_line("JSONError", "invalid JSON") << '\n';
      status = 1;
      continue;
    }
    try {
      if (!value->is_object()) raise_type_error("dict");
      out << handle(value->get_object()) << '\n';
    } catch (const TypeError& e) {
      out << error_line("TypeError", e.what()) << '\n';
      status = 1;
    } catch (const ValueError& e) {
      out << error_line("ValueError", e.what()) << '\n';
      status = 1;
    }
  }
  out.flush();
  return status;
}

std::optional<std::string> opt_str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) raise_type_error("str or None");
  return std::string(it->value().get_string());
}

std::string str_or(const json::object& o, std::string_view key, std::string_view fallback) {
  auto it = o.find(key);
  if (it == o.end()) return std::string(fallback);
  if (!it->value().is_string()) raise_type_error("str");
  return std::string(it->value().get_string());
}

std::string req_str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) raise_type_error("str");
  return std::string(it->value().get_string());
}

std::optional<bool> opt_bool(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_bool()) raise_type_error("bool or None");
  return it->value().get_bool();
}

namespace {
// Integers beyond the range of long long keep their side of it: the host
// computes with them exactly, and every use here saturates well inside it.
std::optional<long long> as_int(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)
                                ? static_cast<long long>(v.get_uint64()) : INT64_MAX;
  if (auto digits = platform::json::big_integer(v)) return digits->front() == '-' ? INT64_MIN : INT64_MAX;
  return std::nullopt;
}
}  // namespace

long long int_or(const json::object& o, std::string_view key, long long fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  auto v = as_int(it->value());
  if (!v) raise_type_error("int");
  return *v;
}

std::optional<long long> opt_int(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  auto v = as_int(it->value());
  if (!v) raise_type_error("int or None");
  return v;
}

std::vector<std::string> args_or_lines(const std::vector<std::string>& args, std::istream& in) {
  if (!args.empty()) return args;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string json_string(std::string_view s) { return platform::json::quote(s); }

}  // namespace quorvant::cli
