// Discovery of the data that a page embeds: JSON-LD products, the page-data
// product, meta tags and the title. Each is found by a pattern of the table
// (page_patterns.cpp) through the search driver; the JSON values are handed
// out as parsed. The two hand matchers at the end give what the engine's
// anchored match of the script and meta-tag patterns gives, faster.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/commerce/vocabulary/detail/page_regexes.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/commerce/metadata/detail/page_patterns.hpp"
#include "quorvant/commerce/metadata/detail/script_match.hpp"
#include "quorvant/platform/page_search.hpp"
#include "quorvant/platform/regex.hpp"
#include "quorvant/platform/scan.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce {

namespace bj = boost::json;
namespace text = platform::text;
namespace scan = platform::scan;
namespace search = platform::search;

namespace {

// The walk lists every product inside a "@graph" twice, so nested "@graph"
// arrays double the list at each level; a hostile script could ask for an
// astronomically long list. The list stops growing here; no real page comes
// near it.
constexpr std::size_t MAX_LD_PRODUCTS = 100'000;

bool is_product_node(const bj::object& o) noexcept {
  const bj::value* t = o.if_contains("@type");
  if (t == nullptr) return false;
  if (t->is_string()) {
    const bj::string& s = t->get_string();
    return s == "Product" || s == "ProductGroup" || s == "IndividualProduct";
  }
  if (t->is_array()) {
    for (const bj::value& e : t->get_array()) {
      if (e.is_string() && (e.get_string() == "Product" || e.get_string() == "ProductGroup")) {
        return true;
      }
    }
  }
  return false;
}

class ProductWalk {
 public:
  explicit ProductWalk(std::vector<const bj::object*>& out) : out_(out) {}

  // Pre-order walk; recursion depth is bounded by the reader's nesting limit.
  void walk(const bj::value& v) {
    if (full()) return;
    if (v.is_object()) {
      walk_object(v.get_object());
    } else if (v.is_array()) {
      for (const bj::value& e : v.get_array()) walk(e);
    }
  }

 private:
  void walk_object(const bj::object& o) {
    const bool product = is_product_node(o);
    if (product) append(&o);
    const bj::value* graph = nullptr;
    std::size_t graph_first = 0;
    std::size_t graph_last = 0;
    if (!product) {
      const bj::value* g = o.if_contains("@graph");
      if (g != nullptr && g->is_array()) {
        graph = g;
        graph_first = out_.size();
        walk(*g);
        graph_last = out_.size();
      }
    }
    for (const auto& kv : o) {
      const bj::value& child = kv.value();
      if (!child.is_object() && !child.is_array()) continue;
      if (&child == graph) {
        // The second walk of "@graph" lists exactly what the first one did.
        for (std::size_t i = graph_first; i < graph_last && !full(); ++i) append(out_[i]);
      } else {
        walk(child);
      }
    }
  }

  void append(const bj::object* o) {
    if (!full()) out_.push_back(o);
  }
  [[nodiscard]] bool full() const noexcept { return out_.size() >= MAX_LD_PRODUCTS; }

  std::vector<const bj::object*>& out_;
};

// Depth-first search for an object that holds a brand and an identifier or
// name; arrays are not entered.
const bj::object* search_dict(const bj::object& d) {
  if ((d.contains("brandName") || d.contains("brand")) && (d.contains("sku") || d.contains("name"))) {
    return &d;
  }
  for (const auto& kv : d) {
    if (!kv.value().is_object()) continue;
    const bj::object* r = search_dict(kv.value().get_object());
    if (r != nullptr && !r->empty()) return r;
  }
  return nullptr;
}

// The page-properties object: props.pageProps, each defaulting to {} when
// absent; nullptr when a level is present but not an object.
const bj::object* page_properties(const bj::value& doc) {
  static const bj::object empty;
  if (!doc.is_object()) return nullptr;
  const bj::object* level = &doc.get_object();
  for (std::string_view key : {std::string_view("props"), std::string_view("pageProps")}) {
    const bj::value* v = level->if_contains(key);
    if (v == nullptr) {
      level = &empty;
    } else if (v->is_object()) {
      level = &v->get_object();
    } else {
      return nullptr;
    }
  }
  return level;
}

}  // namespace

const std::string* MetaTags::find(std::string_view key) const noexcept {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void MetaTags::set(std::string key, std::string content) {
  const auto [it, fresh] = index_.try_emplace(key, entries_.size());
  if (!fresh) {
    entries_[it->second].second = std::move(content);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(content));
}

LdProducts DestinationMetadataParser::_find_ld_json_products(std::string_view html) {
  std::string storage;
  const scan::CaselessText page(text::ensure_utf8(html, storage));
  return detail::find_ld_json_products(page);
}

NextProduct DestinationMetadataParser::_find_next_data_product(std::string_view html) {
  std::string storage;
  const scan::CaselessText page(text::ensure_utf8(html, storage));
  return detail::find_next_data_product(page);
}

MetaTags DestinationMetadataParser::_extract_meta_tags(std::string_view html) {
  std::string storage;
  const scan::CaselessText page(text::ensure_utf8(html, storage));
  return detail::extract_meta_tags(page);
}

std::optional<std::string> DestinationMetadataParser::_extract_html_title(std::string_view html) {
  std::string storage;
  const scan::CaselessText page(text::ensure_utf8(html, storage));
  return detail::extract_html_title(page);
}

namespace detail {

namespace {

// Beyond this span the engine's own match could come near its match limit
// (about a unit per character); it then decides itself.
constexpr std::size_t ENGINE_SPAN = 1 << 20;

}  // namespace

std::optional<platform::search::PageMatch> match_meta_tag(std::string_view html, std::size_t start) {
  if (scan::caseless_prefix(html, start, "<meta") == 0) return std::nullopt;
  // \s+ : the longest run of whitespace, and where its last character begins.
  std::size_t at = start + 5;
  std::size_t last_space = scan::npos;
  while (at < html.size()) {
    std::size_t next = at;
    if (!text::is_space(text::decode_utf8(html, next))) break;
    last_space = at;
    at = next;
  }
  if (last_space == scan::npos || at >= html.size()) return std::nullopt;
  // ([^>]+)> : up to the first '>'; when that follows the run at once, the
  // run gives its last character back to the group (if it has two).
  std::size_t attrs = at;
  if (html[at] == '>') {
    if (last_space == start + 5) return std::nullopt;
    attrs = last_space;
  }
  const std::size_t gt = html.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  if (gt + 1 - start > ENGINE_SPAN) {
    const auto m = META_TAG_PATTERN.match(html, start);
    if (!m) return std::nullopt;
    return platform::search::PageMatch{start, m->end(), m->start(1), m->end(1)};
  }
  return platform::search::PageMatch{start, gt + 1, attrs, gt};
}

std::optional<platform::search::PageMatch> match_ld_json_script(std::string_view html, std::size_t start) {
  const auto engine = [&]() -> std::optional<platform::search::PageMatch> {
    const auto m = LD_JSON_SCRIPT_PATTERN.match(html, start);
    if (!m) return std::nullopt;
    return platform::search::PageMatch{start, m->end(), m->start(1), m->end(1)};
  };
  // <script[^>]+ : the opening tag runs to its first '>', and the type
  // attribute starts at least one character after "<script".
  const std::size_t open = scan::caseless_prefix(html, start, "<script");
  if (open == 0) return std::nullopt;
  const std::size_t attrs = start + open;
  if (attrs >= html.size() || html[attrs] == '>') return std::nullopt;
  const std::size_t gt = html.find('>', attrs);
  if (gt == std::string_view::npos) return std::nullopt;
  // type=["']application/ld\+json["'] anywhere in the tag: wherever it is,
  // [^>]*> then ends the tag at `gt`.
  const std::string_view tag = html.substr(0, gt);
  const auto quote_at = [&](std::size_t i) { return i < tag.size() && (tag[i] == '"' || tag[i] == '\''); };
  bool typed = false;
  for (std::size_t at = attrs + 1; !typed && (at = scan::find_caseless(tag, "type=", at)) != scan::npos; ++at) {
    const std::size_t q = at + 5;
    if (!quote_at(q)) continue;
    const std::size_t word = scan::caseless_prefix(tag, q + 1, "application/ld+json");
    typed = word != 0 && quote_at(q + 1 + word);
  }
  if (!typed) return std::nullopt;
  // (.*?)</script> : the body ends at the first closing tag.
  const std::size_t body = gt + 1;
  const std::size_t close = scan::find_caseless(html, "</script>", body);
  if (close == scan::npos) return std::nullopt;
  const std::size_t end = close + scan::caseless_prefix(html, close, "</script>");
  if (end - start > ENGINE_SPAN) return engine();
  return platform::search::PageMatch{start, end, body, close};
}

LdProducts find_ld_json_products(const scan::CaselessText& page) {
  LdProducts result;
  ProductWalk walker(result.products);
  search::for_each_match(page, page_patterns().ld_json_script, [&](const search::PageMatch& m) {
    const std::string_view body = text::strip(m.group(page.text()));
    if (body.empty()) return;
    auto doc = platform::json::parse(body);
    if (!doc) return;
    const std::size_t before = result.products.size();
    result.documents.push_back(std::move(*doc));
    walker.walk(result.documents.back());
    // A script without products need not be kept.
    if (result.products.size() == before) result.documents.pop_back();
  });
  return result;
}

NextProduct find_next_data_product(const scan::CaselessText& text) {
  NextProduct result;
  const auto m = search::first_match(text, page_patterns().next_data);
  if (!m) return result;
  auto doc = platform::json::parse(m->group(text.text()));
  if (!doc) return result;
  // Keep the document first: the product points into it, never at its root.
  result.document = std::move(*doc);
  const bj::object* props = page_properties(*result.document);
  if (props == nullptr) {
    result.document.reset();
    return result;
  }
  for (std::string_view key : {"productTemplate", "product", "item", "productDetails"}) {
    const bj::value* v = props->if_contains(key);
    if (v != nullptr && v->is_object()) {
      result.product = &v->get_object();
      return result;
    }
  }
  result.product = search_dict(*props);
  if (result.product == nullptr) result.document.reset();
  return result;
}

MetaTags extract_meta_tags(const scan::CaselessText& page) {
  MetaTags meta;
  search::for_each_match(page, page_patterns().meta_tag, [&](const search::PageMatch& m) {
    const std::string_view attrs = m.group(page.text());
    auto prop = META_PROP_PATTERN.search(attrs);
    if (!prop) return;
    auto content = META_CONTENT_PATTERN.search(attrs);
    if (!content) return;
    std::string key = text::lower(text::strip(prop->group_or_empty(1)));
    const std::string_view value = text::strip(content->group_or_empty(1));
    if (key.empty() || value.empty()) return;
    meta.set(std::move(key), std::string(value));
  });
  return meta;
}

std::optional<std::string> extract_html_title(const scan::CaselessText& page) {
  const auto m = search::first_match(page, page_patterns().title);
  if (!m) return std::nullopt;
  return text::collapse_whitespace(m->group(page.text()));
}

}  // namespace detail

}  // namespace quorvant::commerce
