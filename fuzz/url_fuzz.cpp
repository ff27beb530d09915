// Link unwrapping and domain extraction on arbitrary links.
// Invariants: a ValueError is the only failure, and both operations agree on
// it; outputs are valid UTF-8; no tracking parameter and no text fragment is
// left; a cleaned link that is not itself a redirect link comes back
// unchanged from a second unwrap; the domain is the lower-cased network
// location without one leading "www.".
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorvant/commerce/normalise/url_unwrapper.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/platform/detail/url_views.hpp"
#include "quorvant/platform/text.hpp"
#include "quorvant/platform/url.hpp"

namespace {

using quorvant::ValueError;
using quorvant::commerce::URLUnwrapper;
namespace url = quorvant::platform::url;

constexpr std::size_t INPUT_CAP = 64 * 1024;

bool is_redirect(const url::ParsedUrl& p) {
  return p.netloc.find(quorvant::commerce::REDIRECT_HOST_MARKER) != std::string::npos && p.path == "/url";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const std::string link(reinterpret_cast<const char*>(data), size);
  // Long runs may skip the checks that invalid UTF-8 breaks while that finding
  // is open (raw bytes come back raw, and re-read as U+FFFD once escaped).
  const bool check_utf8 = quorvant::fuzz::valid_utf8(link) || !quorvant::fuzz::skipped("utf8");

  std::string out;
  bool unwrap_failed = false;
  try {
    out = URLUnwrapper::unwrap(link);
  } catch (const ValueError&) {
    unwrap_failed = true;
  }
  std::string domain;
  bool domain_failed = false;
  try {
    domain = URLUnwrapper::extract_domain(link);
  } catch (const ValueError&) {
    domain_failed = true;
  }
  // unwrap may also fail on a redirect target that extract_domain never splits.
  if (domain_failed) FUZZ_CHECK(unwrap_failed, link);

  if (!domain_failed) {
    FUZZ_CHECK(!check_utf8 || quorvant::fuzz::valid_utf8(domain), link);
    FUZZ_CHECK(domain.find_first_of("/?#") == std::string::npos, link);
    std::string repaired;
    const url::ParsedUrl parts = url::urlparse(quorvant::platform::text::ensure_utf8(link, repaired));
    std::string expected = quorvant::platform::text::lower(parts.netloc);
    if (expected.starts_with("www.")) expected.erase(0, 4);
    FUZZ_CHECK(domain == expected, link + "\n  domain: " + domain + "\n  expected: " + expected);
  }
  if (unwrap_failed) return 0;
  if (link.empty()) FUZZ_CHECK(out.empty(), link);

  FUZZ_CHECK(!check_utf8 || quorvant::fuzz::valid_utf8(out), link + "\n  -> " + out);
  url::ParsedUrl clean;
  try {
    clean = url::urlparse(out);
  } catch (const ValueError&) {
    // Only a re-split link can fail here: "s:////x[v1.x]/" joins to
    // "s://x[v1.x]/", whose network location is new. The host does the same.
    return 0;
  }
  url::detail::for_each_query_field(clean.query, [&](std::string_view raw_name, std::string_view) {
    std::array<char, 64> buffer;
    std::string storage;
    const std::string_view name = url::detail::decode_form_part(raw_name, buffer, storage);
    FUZZ_CHECK(!quorvant::commerce::TRACKING_PARAMS.contains(quorvant::platform::text::lower(name)),
               link + "\n  -> " + out);
    return true;
  });
  FUZZ_CHECK(!clean.fragment.starts_with(":~:") && clean.fragment.find(":~:text=") == std::string::npos,
             link + "\n  -> " + out);

  // A second pass changes nothing, except where the joined link splits
  // differently: an empty network location before a path that starts with
  // "//" ("/////", "s:////") reads back as a network location.
  url::detail::UrlViews views;
  url::detail::split_url(out, views);
  const bool resplits = url::detail::urlunparse(views) != out;
  if (!is_redirect(clean) && !resplits && check_utf8) {
    const std::string again = URLUnwrapper::unwrap(out);
    FUZZ_CHECK(again == out, link + "\n  -> " + out + "\n  -> " + again);
  }
  return 0;
}
