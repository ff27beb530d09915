#include "quorvant/models.hpp"

#include <string>
#include <utility>
#include <vector>

#include "quorvant/platform/json.hpp"
#include "quorvant/platform/numbers.hpp"

namespace quorvant::models {

std::string_view value(MerchantCategory v) noexcept {
  switch (v) {
    case MerchantCategory::MAJOR_MARKETPLACE: return "major_marketplace";
    case MerchantCategory::RESELLER_SPECIALIST: return "reseller_specialist";
    case MerchantCategory::OFFICIAL_BRAND: return "official_brand";
    case MerchantCategory::UNVERIFIED: break;
  }
  return "unverified";
}

std::string_view value(PageType v) noexcept {
  switch (v) {
    case PageType::PRODUCT: return "product";
    case PageType::MARKETPLACE: return "marketplace";
    case PageType::SOCIAL: return "social";
    case PageType::ARTICLE: return "article";
    case PageType::PORTFOLIO: return "portfolio";
    case PageType::UNCATEGORIZED: break;
  }
  return "uncategorized";
}

std::string_view value(StockStatus v) noexcept {
  switch (v) {
    case StockStatus::IN_STOCK: return "in_stock";
    case StockStatus::OUT_OF_STOCK: return "out_of_stock";
    case StockStatus::PREORDER: break;
  }
  return "preorder";
}

std::string_view value(ItemCondition v) noexcept {
  switch (v) {
    case ItemCondition::NEW: return "new";
    case ItemCondition::USED: return "used";
    case ItemCondition::REFURBISHED: break;
  }
  return "refurbished";
}

std::string_view value(RelevanceLabel v) noexcept {
  switch (v) {
    case RelevanceLabel::HIGH: return "high";
    case RelevanceLabel::MEDIUM: return "medium";
    case RelevanceLabel::LOW: break;
  }
  return "low";
}

namespace {

// A JSON value rendered ahead of layout: a scalar's text, or the members of
// an object, or the elements of a list.
struct Node {
  enum class Kind { SCALAR, OBJECT, LIST } kind = Kind::SCALAR;
  std::string text;                                   // SCALAR
  std::vector<std::pair<std::string, Node>> members;  // OBJECT
  std::vector<Node> elements;                         // LIST
  Node();  // out of line: the member types need Node complete (clang)
};
Node::Node() = default;

Node scalar(std::string text) {
  Node n;
  n.text = std::move(text);
  return n;
}

// Builds an object's members in field order; absent fields become null, or
// are left out when `exclude_none` is set.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(bool exclude_none) : exclude_none_(exclude_none) { node_.kind = Node::Kind::OBJECT; }

  void add(std::string_view key, Node v) { node_.members.emplace_back(std::string(key), std::move(v)); }
  void add(std::string_view key, std::string_view s) { add(key, scalar(platform::json::quote(s))); }
  void add(std::string_view key, long long n) { add(key, scalar(std::to_string(n))); }
  void add(std::string_view key, double x) { add(key, scalar(platform::numbers::float_json(x))); }

  template <typename T, typename F>
  void add_opt(std::string_view key, const std::optional<T>& v, F&& render) {
    if (v) {
      add(key, render(*v));
    } else if (!exclude_none_) {
      add(key, scalar("null"));
    }
  }
  template <typename T>
  void add_opt(std::string_view key, const std::optional<T>& v) {
    add_opt(key, v, [](const T& x) -> const T& { return x; });
  }
  template <typename E>
  void add_enum(std::string_view key, const std::optional<E>& v) {
    add_opt(key, v, [](E e) { return value(e); });
  }

  [[nodiscard]] Node take() { return std::move(node_); }

 private:
  bool exclude_none_;
  Node node_;
};

Node to_node(const NormalizedPrice& p, bool exclude_none) {
  ObjectBuilder b(exclude_none);
  b.add("raw", std::string_view(p.raw));
  b.add("amount", p.amount);
  b.add("currency", std::string_view(p.currency));
  return b.take();
}

Node to_node(const EnrichedCommerceMatch& m, bool exclude_none) {
  ObjectBuilder b(exclude_none);
  b.add("title", std::string_view(m.title));
  b.add("direct_url", std::string_view(m.direct_url));
  b.add("original_url", std::string_view(m.original_url));
  b.add_opt("price", m.price, [&](const NormalizedPrice& p) { return to_node(p, exclude_none); });
  b.add("merchant_name", std::string_view(m.merchant_name));
  b.add_enum("merchant_category", m.merchant_category);
  b.add_opt("thumbnail", m.thumbnail);
  b.add("match_score", static_cast<long long>(m.match_score));
  b.add("page_type", value(m.page_type));
  b.add_opt("brand", m.brand);
  b.add_opt("sku", m.sku);
  b.add_enum("condition", m.condition);
  b.add_enum("stock_status", m.stock_status);
  b.add_opt("primary_image_url", m.primary_image_url);
  b.add_opt("shipping_info", m.shipping_info);
  b.add_enum("relevance", m.relevance);
  return b.take();
}

Node to_node(const CommerceSummary& s, bool exclude_none) {
  ObjectBuilder b(exclude_none);
  b.add("total_matches", s.total_matches);
  b.add("currency", std::string_view(s.currency));
  b.add("priced_matches", s.priced_matches);
  b.add_opt("min_price", s.min_price);
  b.add_opt("max_price", s.max_price);
  b.add_opt("median_price", s.median_price);
  b.add_opt("average_price", s.average_price);
  b.add("in_stock_matches", s.in_stock_matches);
  b.add("product_pages", s.product_pages);
  return b.take();
}

Node to_node(const CommerceIntelligence& c, bool exclude_none) {
  ObjectBuilder b(exclude_none);
  b.add("summary", to_node(c.summary, exclude_none));
  Node items;
  items.kind = Node::Kind::LIST;
  items.elements.reserve(c.items.size());
  for (const auto& item : c.items) items.elements.push_back(to_node(item, exclude_none));
  b.add("items", std::move(items));
  return b.take();
}

// json.dumps layout: without an indent everything on one line with ", " and
// ": "; with one, each member on its own line, indented per level, "," at line
// ends. Empty containers stay "{}" and "[]".
void write(const Node& n, const std::optional<int>& indent, int depth, std::string& out) {
  if (n.kind == Node::Kind::SCALAR) {
    out += n.text;
    return;
  }
  const bool object = n.kind == Node::Kind::OBJECT;
  const std::size_t count = object ? n.members.size() : n.elements.size();
  out += object ? '{' : '[';
  if (count == 0) {
    out += object ? '}' : ']';
    return;
  }
  const std::size_t step = indent ? static_cast<std::size_t>(std::max(*indent, 0)) : 0;
  const auto newline = [&](int level) {
    out += '\n';
    out.append(step * static_cast<std::size_t>(level), ' ');
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += indent ? "," : ", ";
    if (indent) newline(depth + 1);
    if (object) {
      out += platform::json::quote(n.members[i].first);
      out += ": ";
      write(n.members[i].second, indent, depth + 1, out);
    } else {
      write(n.elements[i], indent, depth + 1, out);
    }
  }
  if (indent) newline(depth);
  out += object ? '}' : ']';
}

template <typename Record>
std::string dump(const Record& r, std::optional<int> indent, bool exclude_none) {
  std::string out;
  write(to_node(r, exclude_none), indent, 0, out);
  return out;
}

}  // namespace

std::string NormalizedPrice::model_dump_json(std::optional<int> indent, bool exclude_none) const {
  return dump(*this, indent, exclude_none);
}

std::string EnrichedCommerceMatch::model_dump_json(std::optional<int> indent, bool exclude_none) const {
  return dump(*this, indent, exclude_none);
}

std::string CommerceSummary::model_dump_json(std::optional<int> indent, bool exclude_none) const {
  return dump(*this, indent, exclude_none);
}

std::string CommerceIntelligence::model_dump_json(std::optional<int> indent, bool exclude_none) const {
  return dump(*this, indent, exclude_none);
}

}  // namespace quorvant::models
