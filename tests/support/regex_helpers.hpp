// Helpers over Regex that only tests need: every match collected, and every
// match replaced by a plain text (re.sub with no group references).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvant/platform/regex.hpp"

namespace quorvant::testing {

inline std::vector<platform::RegexMatch> find_all(const platform::Regex& re, std::string_view subject) {
  std::vector<platform::RegexMatch> out;
  re.for_each(subject, [&](const platform::RegexMatch& m) { out.push_back(m); });
  return out;
}

inline std::string substitute(const platform::Regex& re, std::string_view subject, std::string_view replacement) {
  std::string out;
  std::size_t copied = 0;
  re.for_each(subject, [&](const platform::RegexMatch& m) {
    out.append(subject.substr(copied, m.start() - copied));
    out.append(replacement);
    copied = m.end();
  });
  out.append(subject.substr(copied));
  return out;
}

}  // namespace quorvant::testing
