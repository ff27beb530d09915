// The module-level patterns that page parsing searches with (through the
// page-pattern table in metadata/page_patterns.cpp): compiled once at load,
// immutable, safe to use from any thread.
#pragma once

#include "quorvant/platform/regex.hpp"

namespace quorvant::commerce::detail {

/// `<script[^>]+type=["\']application/ld\+json["\'][^>]*>(.*?)</script>`, DOTALL | IGNORECASE.
extern const platform::Regex& LD_JSON_SCRIPT_PATTERN;
/// `<meta\s+([^>]+)>`, IGNORECASE.
extern const platform::Regex& META_TAG_PATTERN;
/// `(?:property|name)=["\']([^"\']+)["\']`, IGNORECASE.
extern const platform::Regex& META_PROP_PATTERN;
/// `content=["\']([^"\']*)["\']`, IGNORECASE.
extern const platform::Regex& META_CONTENT_PATTERN;

}  // namespace quorvant::commerce::detail
