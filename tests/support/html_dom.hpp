// An HTML text parsed by a real HTML5 parser (gumbo) into a small tree that
// tests can query: elements with their tag, attributes and children, text
// nodes with their text.
#pragma once

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::testing {

struct HtmlNode {
  std::string tag;  // lower case; empty for a text node
  std::map<std::string, std::string> attrs;
  std::string text;  // text nodes only
  std::vector<HtmlNode> children;

  [[nodiscard]] bool has(std::string_view name) const { return attrs.count(std::string(name)) > 0; }
  [[nodiscard]] std::string attr(std::string_view name) const {
    auto it = attrs.find(std::string(name));
    return it == attrs.end() ? std::string() : it->second;
  }
  [[nodiscard]] bool has_class(std::string_view cls) const {
    const std::string c = " " + attr("class") + " ";
    return c.find(" " + std::string(cls) + " ") != std::string::npos;
  }
  // All text below this node, in document order.
  [[nodiscard]] std::string text_content() const {
    if (tag.empty()) return text;
    std::string s;
    for (const auto& c : children) s += c.text_content();
    return s;
  }
  // Every element below (and including) this node for which `keep` holds.
  [[nodiscard]] std::vector<const HtmlNode*> find_all(const std::function<bool(const HtmlNode&)>& keep) const {
    std::vector<const HtmlNode*> found;
    walk([&](const HtmlNode& n) {
      if (keep(n)) found.push_back(&n);
    });
    return found;
  }
  [[nodiscard]] std::vector<const HtmlNode*> by_tag(std::string_view t) const {
    return find_all([t](const HtmlNode& n) { return n.tag == t; });
  }
  [[nodiscard]] std::vector<const HtmlNode*> by_class(std::string_view cls) const {
    return find_all([cls](const HtmlNode& n) { return !n.tag.empty() && n.has_class(cls); });
  }
  [[nodiscard]] const HtmlNode* by_id(std::string_view id) const {
    auto v = find_all([id](const HtmlNode& n) { return !n.tag.empty() && n.attr("id") == id; });
    return v.empty() ? nullptr : v.front();
  }
  void walk(const std::function<void(const HtmlNode&)>& f) const {
    if (tag.empty()) return;
    f(*this);
    for (const auto& c : children) c.walk(f);
  }
};

namespace detail {
inline HtmlNode convert(const GumboNode* node) {
  HtmlNode n;
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    n.text = node->v.text.text;
    return n;
  }
  const GumboElement& e = node->v.element;
  if (e.tag == GUMBO_TAG_UNKNOWN) {
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    n.tag.assign(piece.data, piece.length);
  } else {
    n.tag = gumbo_normalized_tagname(e.tag);
  }
  std::transform(n.tag.begin(), n.tag.end(), n.tag.begin(), [](unsigned char c) { return std::tolower(c); });
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    n.attrs[a->name] = a->value;
  }
  for (unsigned i = 0; i < e.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(e.children.data[i]);
    if (child->type == GUMBO_NODE_COMMENT) continue;
    n.children.push_back(convert(child));
  }
  return n;
}
}  // namespace detail

/// The document element of `html` (an <html> node; gumbo adds missing parts).
inline HtmlNode parse_html(std::string_view html) {
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  return detail::convert(out->root);
}

}  // namespace quorvant::testing
