// JSON rendering of the metadata result: the twelve keys in order, written as
// the records' own rendering writes them (", " and ": " separators).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/platform/json.hpp"

namespace quorvant::commerce {

namespace {

class ObjectWriter {
 public:
  void key(std::string_view k) {
    out_ += first_ ? "{" : ", ";
    first_ = false;
    out_ += platform::json::quote(k);
    out_ += ": ";
  }
  void raw(std::string_view k, std::string_view json) {
    key(k);
    out_ += json;
  }
  void text(std::string_view k, std::string_view v) { raw(k, platform::json::quote(v)); }
  void text(std::string_view k, const std::optional<std::string>& v) {
    if (v) {
      text(k, std::string_view(*v));
    } else {
      raw(k, "null");
    }
  }
  template <typename Enum>
  void member(std::string_view k, const std::optional<Enum>& v) {
    if (v) {
      text(k, models::value(*v));
    } else {
      raw(k, "null");
    }
  }
  [[nodiscard]] std::string finish() && {
    out_ += first_ ? "{}" : "}";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string PageMetadata::to_json() const {
  ObjectWriter w;
  w.text("title", std::string_view(title));
  w.text("merchant_name", std::string_view(merchant_name));
  w.text("brand", brand);
  w.text("sku", sku);
  w.raw("price", price ? price->model_dump_json() : std::string("null"));
  w.member("stock_status", stock_status);
  w.member("condition", condition);
  w.text("primary_image_url", primary_image_url);
  w.text("shipping_info", shipping_info);
  w.text("page_type", models::value(page_type));
  w.raw("match_score", std::to_string(match_score));
  w.text("fetch_source", std::string_view(fetch_source));
  return std::move(w).finish();
}

}  // namespace quorvant::commerce
