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

// The metadata's fields through the JSON writer on one line; absent values as null.
class ObjectWriter {
 public:
  ObjectWriter() { w_.open('{'); }
  void raw(std::string_view k, std::string_view json) {
    w_.key(k);
    w_.raw(json);
  }
  void text(std::string_view k, std::string_view v) {
    w_.key(k);
    w_.string(v);
  }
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
    w_.close('}');
    return std::move(out_);
  }

 private:
  std::string out_;
  platform::json::Writer w_{out_, platform::json::Writer::Layout::one_line};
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
