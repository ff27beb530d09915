// Embedded-data discovery on an arbitrary page.
// Invariants: every JSON-LD product is an object of a product type that lies
// inside one of the kept documents (also after the result is moved); the
// page-data product lies inside its document; meta keys and values are
// non-empty, stripped, valid UTF-8, keys lower-cased and unique, values free
// of quotes and ">"; the title is valid UTF-8 with its whitespace collapsed.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "fuzz_support.hpp"
#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/platform/text.hpp"

namespace {

namespace bj = boost::json;
using quorvant::commerce::DestinationMetadataParser;
namespace text = quorvant::platform::text;

constexpr std::size_t INPUT_CAP = 256 * 1024;

// Addresses of every object inside `v`, iteratively (documents may nest up
// to the reader's depth limit).
void collect_objects(const bj::value& root, std::set<const bj::object*>& out) {
  std::vector<const bj::value*> stack{&root};
  while (!stack.empty()) {
    const bj::value* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      out.insert(&v->get_object());
      for (const auto& kv : v->get_object()) stack.push_back(&kv.value());
    } else if (v->is_array()) {
      for (const auto& e : v->get_array()) stack.push_back(&e);
    }
  }
}

bool is_product_type(const bj::object& o) {
  const bj::value* t = o.if_contains("@type");
  if (t == nullptr) return false;
  if (t->is_string()) {
    const bj::string& s = t->get_string();
    return s == "Product" || s == "ProductGroup" || s == "IndividualProduct";
  }
  if (!t->is_array()) return false;
  for (const auto& e : t->get_array())
    if (e.is_string() && (e.get_string() == "Product" || e.get_string() == "ProductGroup")) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const std::string html(reinterpret_cast<const char*>(data), size);

  quorvant::commerce::LdProducts found = DestinationMetadataParser::_find_ld_json_products(html);
  const quorvant::commerce::LdProducts ld = std::move(found);
  {
    std::set<const bj::object*> inside;
    for (const auto& doc : ld.documents) collect_objects(doc, inside);
    for (const bj::object* p : ld.products) {
      FUZZ_CHECK(inside.contains(p), html);
      FUZZ_CHECK(is_product_type(*p), html);
    }
    FUZZ_CHECK(ld.documents.empty() == ld.products.empty(), html);
  }

  const quorvant::commerce::NextProduct next = DestinationMetadataParser::_find_next_data_product(html);
  if (next.product != nullptr) {
    FUZZ_CHECK(next.document.has_value(), html);
    std::set<const bj::object*> inside;
    collect_objects(*next.document, inside);
    FUZZ_CHECK(inside.contains(next.product), html);
    FUZZ_CHECK(next.product != &next.document->as_object(), html);
  }

  const quorvant::commerce::MetaTags meta = DestinationMetadataParser::_extract_meta_tags(html);
  std::set<std::string_view> keys;
  for (const auto& [key, value] : meta.entries()) {
    FUZZ_CHECK(quorvant::fuzz::valid_utf8(key) && quorvant::fuzz::valid_utf8(value), html);
    FUZZ_CHECK(!key.empty() && text::strip(key) == key, html);
    FUZZ_CHECK(text::lower(key) == key, html + "\n  key: " + key);
    FUZZ_CHECK(key.find_first_of("\"'") == std::string::npos, html);
    FUZZ_CHECK(!value.empty() && text::strip(value) == value, html);
    FUZZ_CHECK(value.find_first_of("\"'>") == std::string::npos, html);
    FUZZ_CHECK(keys.insert(key).second, html);
    FUZZ_CHECK(meta.find(key) == &value, html);
  }

  const auto title = DestinationMetadataParser::_extract_html_title(html);
  if (title) {
    FUZZ_CHECK(quorvant::fuzz::valid_utf8(*title), html);
    FUZZ_CHECK(text::collapse_whitespace(*title) == *title, html + "\n  title: " + *title);
  }
  return 0;
}
