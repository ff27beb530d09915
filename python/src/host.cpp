/*
 * Converts values between Python and the C++ core and holds the host's record classes and
 * enumeration members that those conversions need. bind_models fills one process-wide HostModels,
 * and to_price, to_match and the member functions read it through host(), which throws until the
 * binding is complete. Records are built by pairing an array of values with a stored tuple of
 * keywords by position, so the two must keep the same order. The functions here use the Python API
 * and have to be called with the GIL held.
 */
#include "host.hpp"

#include <cstddef>
#include <utility>

namespace quorvant::python {

namespace {

// The only way to a changeable HostModels, for bind_models; everything else gets the const view
// from host().
HostModels& mutable_host() {
  // Leaked on purpose: the references must outlive every caller, and Python
  // objects may not be released after the interpreter has shut down.
  static auto* h = new HostModels;
  return *h;
}

// The position of a name becomes the index that member() uses, so names must follow the order of
// the C++ enumeration. N comes from the target array: a longer list does not compile, but a
// shorter one does and leaves null names. A name the host lacks raises AttributeError.
template <std::size_t N>
void bind_members(std::array<py::object, N>& out, const py::object& enumeration,
                  const std::array<const char*, N>& names) {
  for (std::size_t i = 0; i < N; ++i) out[i] = enumeration.attr(names[i]);
}

// Passes no positional values, so Python takes the number of values from the length of keywords;
// values must hold exactly that many. The pointers are borrowed, and the caller keeps the objects
// alive until this returns.
py::object call_with_keywords(const py::object& cls, PyObject* const* values, const py::tuple& keywords) {
  PyObject* r = PyObject_Vectorcall(cls.ptr(), values, 0, keywords.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

const HostModels& host() {
  const HostModels& h = mutable_host();
  if (!h.bound) throw std::runtime_error("quorvant.commerce: host models are not bound");
  return h;
}

void bind_models(const py::module_& models) {
  HostModels& h = mutable_host();
  h.NormalizedPrice = models.attr("NormalizedPrice");
  h.EnrichedCommerceMatch = models.attr("EnrichedCommerceMatch");
  bind_members(h.merchant_category, models.attr("MerchantCategory"),
               {"MAJOR_MARKETPLACE", "RESELLER_SPECIALIST", "OFFICIAL_BRAND", "UNVERIFIED"});
  bind_members(h.page_type, models.attr("PageType"),
               {"PRODUCT", "MARKETPLACE", "SOCIAL", "ARTICLE", "PORTFOLIO", "UNCATEGORIZED"});
  bind_members(h.stock_status, models.attr("StockStatus"), {"IN_STOCK", "OUT_OF_STOCK", "PREORDER"});
  bind_members(h.item_condition, models.attr("ItemCondition"), {"NEW", "USED", "REFURBISHED"});
  // Must match the order of the values array in to_price, as match_keywords must match the one in
  // to_match.
  h.price_keywords = py::make_tuple("raw", "amount", "currency");
  h.match_keywords = py::make_tuple("title", "direct_url", "original_url", "price", "merchant_name",
                                    "merchant_category", "thumbnail", "match_score", "page_type", "brand", "sku",
                                    "condition", "stock_status", "primary_image_url", "shipping_info");
  // Set last: if an attribute is missing on the first binding, the exception leaves this false and
  // host() goes on refusing the half-filled record.
  h.bound = true;
}

std::string_view text_of(py::handle h, const char* kind) {
  if (!PyUnicode_Check(h.ptr())) throw py::type_error(kind);
  Py_ssize_t size = 0;
  // The UTF-8 form is kept inside the str object, which is why the view lives as long as the str.
  // The explicit size preserves embedded zero characters, and lone surrogates make the call fail
  // with UnicodeEncodeError.
  const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

std::optional<std::string_view> optional_text_of(py::handle h, const char* kind) {
  if (h.is_none()) return std::nullopt;
  return text_of(h, kind);
}

std::optional<bool> optional_bool_of(py::handle h) {
  if (h.is_none()) return std::nullopt;
  // Compares with the two singletons and does not test truth, so 1, 0 and "" are refused with
  // TypeError.
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  throw py::type_error("bool or None");
}

py::object to_str(std::string_view s) {
  // Bytes that are not valid UTF-8 become U+FFFD instead of raising, so text from a damaged page
  // still gives a str.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object to_str_or_none(const std::optional<std::string>& s) { return s ? to_str(*s) : py::none(); }

py::object to_price(const std::optional<models::NormalizedPrice>& p) {
  if (!p) return py::none();
  const HostModels& h = host();
  py::object raw = to_str(p->raw);
  py::object amount = py::reinterpret_steal<py::object>(PyFloat_FromDouble(p->amount));
  if (!amount) throw py::error_already_set();
  py::object currency = to_str(p->currency);
  // Holds borrowed pointers; the three objects above own the values until the call has finished.
  PyObject* values[] = {raw.ptr(), amount.ptr(), currency.ptr()};
  return call_with_keywords(h.NormalizedPrice, values, h.price_keywords);
}

std::optional<models::NormalizedPrice> price_of(py::handle h) {
  // Truth is tested before any attribute is read, so None gives no price. A negative result means
  // the object's own truth test raised.
  const int truth = PyObject_IsTrue(h.ptr());
  if (truth < 0) throw py::error_already_set();
  if (truth == 0) return std::nullopt;
  models::NormalizedPrice p;
  py::object amount = h.attr("amount");
  // An int is accepted and widened, so 5 becomes 5.0, while the text "5" raises TypeError. The raw
  // text of the host price is not read at all.
  if (PyFloat_Check(amount.ptr()) || PyLong_Check(amount.ptr())) {
    p.amount = PyFloat_AsDouble(amount.ptr());
    if (p.amount == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  } else {
    throw py::type_error("float");
  }
  py::object currency = h.attr("currency");
  if (auto c = optional_text_of(currency, "str or None")) p.currency = std::string(*c);
  return p;
}

// at() checks the index, so a value beyond the bound members throws instead of reading past the
// array.
py::object member(models::MerchantCategory v) { return host().merchant_category.at(static_cast<std::size_t>(v)); }
py::object member(models::PageType v) { return host().page_type.at(static_cast<std::size_t>(v)); }
py::object member(models::StockStatus v) { return host().stock_status.at(static_cast<std::size_t>(v)); }
py::object member(models::ItemCondition v) { return host().item_condition.at(static_cast<std::size_t>(v)); }

py::object to_match(const models::EnrichedCommerceMatch& m) {
  const HostModels& h = host();
  py::object values[] = {
      to_str(m.title),
      to_str(m.direct_url),
      to_str(m.original_url),
      to_price(m.price),
      to_str(m.merchant_name),
      member_or_none(m.merchant_category),
      to_str_or_none(m.thumbnail),
      py::int_(m.match_score),
      member(m.page_type),
      to_str_or_none(m.brand),
      to_str_or_none(m.sku),
      member_or_none(m.condition),
      member_or_none(m.stock_status),
      to_str_or_none(m.primary_image_url),
      to_str_or_none(m.shipping_info),
  };
  // Sized from values, but nothing here compares that count with match_keywords; a new field has
  // to be added to both, at the same position.
  std::array<PyObject*, std::size(values)> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = values[i].ptr();
  return call_with_keywords(h.EnrichedCommerceMatch, raw.data(), h.match_keywords);
}

py::object to_python(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return py::none();
    case boost::json::kind::bool_:
      return py::bool_(v.get_bool());
    case boost::json::kind::int64:
      return py::int_(v.get_int64());
    // Integers above the signed 64-bit maximum arrive as this kind and keep their exact value as a
    // Python int; 9223372036854775808 is the first of them.
    case boost::json::kind::uint64:
      return py::int_(v.get_uint64());
    case boost::json::kind::double_:
      return py::float_(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return to_str({s.data(), s.size()});
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      py::list out(a.size());
      // Recurses once per nesting level, so the stack used grows with the depth of the JSON value.
      for (std::size_t i = 0; i < a.size(); ++i) out[i] = to_python(a[i]);
      return out;
    }
    case boost::json::kind::object:
      return to_python(v.get_object());
  }
  return py::none();
}

py::object to_python(const boost::json::object& o) {
  py::dict out;
  for (const auto& kv : o) out[to_str({kv.key().data(), kv.key().size()})] = to_python(kv.value());
  return out;
}

}  // namespace quorvant::python
