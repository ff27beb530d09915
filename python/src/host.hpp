// The Python host as the extension module sees it: the record classes and
// enumeration members of whichever quorvant.models was imported, bound once
// at import, and the conversions between Python values and the C++ core.
#pragma once

#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <pybind11/pybind11.h>

#include "quorvant/models.hpp"

namespace quorvant::python {

namespace py = pybind11;

/// The host's classes and members, set by bind_models() before first use and
/// never changed afterwards (so read from any thread holding the GIL).
struct HostModels {
  py::object NormalizedPrice;
  py::object EnrichedCommerceMatch;
  std::array<py::object, 4> merchant_category;  // indexed by models::MerchantCategory
  std::array<py::object, 6> page_type;          // by models::PageType
  std::array<py::object, 3> stock_status;       // by models::StockStatus
  std::array<py::object, 3> item_condition;     // by models::ItemCondition
  py::tuple price_keywords;                     // ("raw", "amount", "currency")
  py::tuple match_keywords;                     // the 15 keywords of an enriched match
  bool bound = false;
};

/// The bound host (raises RuntimeError while unbound).
[[nodiscard]] const HostModels& host();
/// Binds the record classes and enumerations of the module `models`.
void bind_models(const py::module_& models);

/// The UTF-8 text of a str, or TypeError(kind) for anything else. The view
/// lives as long as the str.
[[nodiscard]] std::string_view text_of(py::handle h, const char* kind);
/// As text_of, None giving nullopt.
[[nodiscard]] std::optional<std::string_view> optional_text_of(py::handle h, const char* kind);
/// A bool, None giving nullopt; TypeError("bool or None") otherwise.
[[nodiscard]] std::optional<bool> optional_bool_of(py::handle h);

/// A new str from UTF-8 text.
[[nodiscard]] py::object to_str(std::string_view s);
[[nodiscard]] py::object to_str_or_none(const std::optional<std::string>& s);

/// The host's NormalizedPrice for `p`, or None.
[[nodiscard]] py::object to_price(const std::optional<models::NormalizedPrice>& p);
/// The C++ price of a host NormalizedPrice (amount read as float, currency as
/// text, None currency as ""), or nullopt for a value that tests false.
[[nodiscard]] std::optional<models::NormalizedPrice> price_of(py::handle h);

/// The host's enumeration member for a C++ value, or None.
[[nodiscard]] py::object member(models::MerchantCategory v);
[[nodiscard]] py::object member(models::PageType v);
[[nodiscard]] py::object member(models::StockStatus v);
[[nodiscard]] py::object member(models::ItemCondition v);
template <class E>
[[nodiscard]] py::object member_or_none(const std::optional<E>& v) {
  return v ? member(*v) : py::none();
}

/// The host's EnrichedCommerceMatch for a C++ record (relevance left unset).
[[nodiscard]] py::object to_match(const models::EnrichedCommerceMatch& m);

/// A JSON value as the host's JSON reader gives it (dict, list, str, int,
/// float, bool, None).
[[nodiscard]] py::object to_python(const boost::json::value& v);
[[nodiscard]] py::object to_python(const boost::json::object& o);

}  // namespace quorvant::python
