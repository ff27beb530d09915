// quorvant.commerce._core: the C++ core as Python callables. The package's
// __init__ arranges them into the public classes; every callable here checks
// the kinds of its arguments itself, so that a wrong kind raises TypeError
// with the kind words alone ("str", "str or None", ...).
#include <Python.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "async.hpp"
#include "host.hpp"
#include "output.hpp"
#include "quorvant/commerce/commerce.hpp"
#include "quorvant/commerce/normalise/detail/price_pattern.hpp"
#include "quorvant/commerce/vocabulary/detail/page_regexes.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/parser.hpp"
#include "quorvant/platform/charset.hpp"
#include "quorvant/platform/output_file.hpp"
#include "quorvant/platform/regex.hpp"
#include "quorvant/version.hpp"

namespace py = pybind11;

namespace quorvant::python {

namespace {

using commerce::DestinationMetadataParser;
using commerce::MerchantClassifier;
using commerce::PriceNormalizer;
using commerce::URLUnwrapper;

// Pages from this size on are parsed without the GIL, so that other threads
// run meanwhile; for smaller ones releasing it costs more than it gives.
constexpr std::size_t GIL_RELEASE_BYTES = 16 * 1024;

// A str result that equals the argument is the argument itself.
py::object same_or_new(py::handle in, std::string_view in_text, const std::string& out) {
  // Equality is tested on the UTF-8 bytes. On a match the caller's object is handed back with one
  // more reference, so text that needed no change costs no new str.
  if (out == in_text) return py::reinterpret_borrow<py::object>(in);
  return to_str(out);
}

// The view in text points into the argument itself, which the caller holds for the whole call, so
// it is still valid when same_or_new compares the result with it.
py::object unwrap(py::handle url) {
  const auto text = text_of(url, "str");
  return same_or_new(url, text, URLUnwrapper::unwrap(text));
}

py::object extract_domain(py::handle url) { return to_str(URLUnwrapper::extract_domain(text_of(url, "str"))); }

// The price pattern around the host's own currency-token pattern, when it is
// not the core's; set once at import, before any parse.
const platform::Regex* host_price_pattern = nullptr;

// Text equal to the core's own token pattern leaves host_price_pattern null, and parse_price then
// keeps to PriceNormalizer. The comparison is of text, so an equivalent pattern spelled
// differently still gets its own regex.
void use_token_pattern(py::handle token_pattern) {
  const auto token = text_of(token_pattern, "str");
  if (token == parser::CURRENCY_TOKEN_PATTERN) return;
  // If building the pattern throws, the assignment is never reached and parse_price goes on with
  // the pattern it had.
  host_price_pattern = new platform::Regex(commerce::detail::make_price_pattern(token));  // lives for the process
}

// Both arguments are checked before a pattern is chosen, so a wrong kind raises the same TypeError
// on either path. A result without a value becomes None in to_price.
py::object parse_price(py::handle raw_price, py::handle currency_hint) {
  const auto raw = optional_text_of(raw_price, "str or None");
  const auto hint = optional_text_of(currency_hint, "str or None");
  if (host_price_pattern != nullptr) return to_price(commerce::detail::parse_with_pattern(*host_price_pattern, raw, hint));
  return to_price(PriceNormalizer::parse(raw, hint));
}

// Arguments are checked in their order, so the first wrong one decides the error. None for brand
// or merchant_name reaches the classifier as no value, which is distinct from an empty string.
py::object classify(py::handle domain, py::handle title, py::handle brand, py::handle merchant_name) {
  const auto d = text_of(domain, "str");
  const auto t = text_of(title, "str");
  const auto b = optional_text_of(brand, "str or None");
  const auto m = optional_text_of(merchant_name, "str or None");
  return member(MerchantClassifier::classify(d, t, b, m));
}

py::object extract_sld(py::handle domain) { return to_str(MerchantClassifier::_extract_sld(text_of(domain, "str"))); }

bool is_match(py::handle alpha_sld, py::handle text) {
  const auto a = text_of(alpha_sld, "str");
  return MerchantClassifier::_is_match(a, text_of(text, "str"));
}

// A result's JSON text as the C++ loader reads it: a value of the wrong kind
// raises TypeError with the kind words alone, anything else ValueError
// naming the field.
models::CommerceIntelligence result_of(py::handle json_text) {
  // The view must outlive the parse below; it does, because the str behind json_text belongs to
  // the caller.
  const auto text = text_of(json_text, "str");
  try {
    return commerce::parse_commerce_json(text);
  } catch (const commerce::ResultFormatError& e) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test. A
    // reason of "expected str or None" loses its first 9 characters and leaves "str or None" as
    // the message.
    constexpr std::string_view KIND = "expected ";
    if (e.reason().rfind(KIND, 0) == 0) raise_type_error(std::string_view(e.reason()).substr(KIND.size()));
    // Rethrows the same exception object, so the message that names the field reaches the module's
    // exception translator intact.
    throw;
  }
}

// The parsed value is dropped: returning None means the text loaded, and failure shows only as an
// exception. render_report loads through the same function, so both accept the same texts.
void check_result(py::handle json_text) { (void)result_of(json_text); }

py::object render_report(py::handle json_text, bool offline) {
  // Loading stays under the GIL because it reads a Python str and may raise Python errors;
  // rendering then works on the C++ result alone.
  const auto result = result_of(json_text);
  // Declared outside the inner block so that the text survives it. to_str creates a Python object
  // and must wait until the block has ended and the GIL is held again.
  std::string html;
  {
    py::gil_scoped_release unlocked;
    html = commerce::render_commerce_html(result, offline);
  }
  return to_str(html);
}

py::object find_ld_json_products(py::handle html) {
  const auto text = text_of(html, "str");
  commerce::LdProducts found;
  {
    // The scan reads the str's UTF-8 buffer without the GIL. That works because a str is immutable
    // and the caller keeps it alive until the call returns. The GIL is released here whatever the
    // page size, unlike in parse_metadata.
    py::gil_scoped_release unlocked;
    found = DestinationMetadataParser::_find_ld_json_products(text);
  }
  py::list out;
  // The entries are pointers, so found has to stay in scope until each one has been turned into a
  // dict of its own. The list keeps the order in which they were found.
  for (const auto* product : found.products) out.append(to_python(*product));
  return out;
}

py::object find_next_data_product(py::handle html) {
  const auto text = text_of(html, "str");
  commerce::NextProduct found;
  {
    py::gil_scoped_release unlocked;
    found = DestinationMetadataParser::_find_next_data_product(text);
  }
  // A null pointer means that no product was found; it must be tested before the dereference
  // below.
  if (found.product == nullptr) return py::none();
  return to_python(*found.product);
}

py::object extract_meta_tags(py::handle html) {
  const auto text = text_of(html, "str");
  // This scan runs with the GIL held, so other Python threads wait for it even on a large page.
  const auto tags = DestinationMetadataParser::_extract_meta_tags(text);
  py::dict out;
  // Entries are inserted in order, and the dict keeps that order. Should a key come twice, the
  // later content would replace the earlier one.
  for (const auto& [key, content] : tags.entries()) out[to_str(key)] = to_str(content);
  return out;
}

py::object extract_html_title(py::handle html) {
  return to_str_or_none(DestinationMetadataParser::_extract_html_title(text_of(html, "str")));
}

// The twelve keys, interned once (leaked: they outlive every dict).
const std::array<PyObject*, 12>& metadata_keys() {
  // The initialiser runs once, on the first call, and creates Python strings, so that call needs
  // the GIL. metadata_dict makes it after the parse has taken the GIL back.
  static const auto keys = [] {
    std::array<PyObject*, 12> k{};
    // The order is a contract with the values array in metadata_dict, which is matched by index
    // alone: index 4 is "price" here and must be the price there. Adding or moving a key means
    // changing both lists, and the array size with them.
    const char* names[] = {"title", "merchant_name", "brand", "sku", "price", "stock_status", "condition",
                           "primary_image_url", "shipping_info", "page_type", "match_score", "fetch_source"};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = PyUnicode_InternFromString(names[i]);
    return k;
  }();
  return keys;
}

// Creates Python objects throughout and looks up the host's enumeration members, so it needs the
// GIL and a prior bind_models.
py::dict metadata_dict(const commerce::PageMetadata& meta) {
  const py::object values[] = {
      to_str(meta.title),
      to_str(meta.merchant_name),
      to_str_or_none(meta.brand),
      to_str_or_none(meta.sku),
      to_price(meta.price),
      member_or_none(meta.stock_status),
      member_or_none(meta.condition),
      to_str_or_none(meta.primary_image_url),
      to_str_or_none(meta.shipping_info),
      member(meta.page_type),
      py::int_(meta.match_score),
      to_str(meta.fetch_source),
  };
  // Reserves room for all twelve keys at once, so the dict need not grow while it is filled. The
  // call returns a new reference, which is why it is stolen and not borrowed.
  py::dict out = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(12));
  if (!out) throw py::error_already_set();
  const auto& keys = metadata_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The dict takes its own references to key and value, so the temporaries in values can be
    // released on return. A nonzero result means a Python error is already set and only has to be
    // passed on.
    if (PyDict_SetItem(out.ptr(), keys[i], values[i].ptr()) != 0) throw py::error_already_set();
  }
  return out;
}

// The UTF-8 text of a page (str or None; TypeError "str or None" otherwise).
// An ASCII str is read in place; any other is encoded into `holder` (a bytes
// object) rather than into the str's own cached copy, which would cost a
// second copy of the whole page.
std::optional<std::string_view> page_text_of(py::handle html, py::object& holder) {
  if (html.is_none()) return std::nullopt;
  if (!PyUnicode_Check(html.ptr())) throw py::type_error("str or None");
  // For an ASCII str the stored characters are already its UTF-8 form, so text_of gives a view of
  // them without a copy and holder stays empty.
  if (PyUnicode_IS_ASCII(html.ptr())) return text_of(html, "str or None");
  // A str with lone surrogates has no UTF-8 form; the call then returns null with
  // UnicodeEncodeError set, which the next line raises.
  holder = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(html.ptr()));
  if (!holder) throw py::error_already_set();
  // The view points into holder's buffer, so the caller must keep holder alive for as long as it
  // uses the view.
  return std::string_view(PyBytes_AS_STRING(holder.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(holder.ptr())));
}

long long int_of(py::handle h) {
  if (!PyLong_Check(h.ptr())) throw py::type_error("int");
  const long long v = PyLong_AsLongLong(h.ptr());
  // -1 is both a legal value and the error mark, so only a pending Python error tells them apart.
  // An int beyond 64 bits, such as 2**63, ends here with OverflowError.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Works in three stages: all arguments are converted under the GIL, the page is parsed on C++ data
// alone, and the dict is built under the GIL again. Anything that touches a Python object belongs
// in the first or last stage.
py::dict parse_metadata(py::handle html, py::handle direct_url, py::handle initial_title,
                        py::handle initial_merchant, py::handle initial_price, py::handle initial_stock,
                        py::handle rank, py::handle profile) {
  const auto profile_text = text_of(profile, "str");
  const auto chosen = commerce::profile_named(profile_text);
  // The profile is settled before the page is looked at, so a misspelt name raises ValueError even
  // when html is None or of the wrong kind.
  if (!chosen) throw py::value_error("profile must be 'standard' or 'extended'");
  py::object page_bytes;  // holds the UTF-8 form of a page that is not ASCII
  const auto page = page_text_of(html, page_bytes);
  const auto url = text_of(direct_url, "str");
  const auto title = text_of(initial_title, "str");
  const auto merchant = text_of(initial_merchant, "str");
  const auto stock = optional_bool_of(initial_stock);
  const long long r = int_of(rank);
  // price_of reads attributes of a Python object, which may run Python code, so it has to happen
  // before the GIL is released. The result is a C++ copy that the parse can own.
  auto price = price_of(initial_price);
  // Text from a str is valid UTF-8 (a str that is not, with lone surrogates,
  // failed to convert above), so the parse skips its own check.
  std::optional<commerce::PageText> text;
  // None leaves text without a value, meaning that there was no page. An empty str is different:
  // it gives a page of zero bytes.
  if (page) text = commerce::PageText{*page, true};
  // The URL, title and merchant come from views of the argument strs, which stay alive until this
  // call returns and so cover the parse in either branch.
  commerce::MatchData match{.direct_url = url, .title = title, .merchant = merchant, .price = std::move(price),
                            .in_stock = stock, .rank = r};
  std::optional<commerce::PageMetadata> meta;
  // The missing page is tested first because size() may not be read without one. The size counts
  // UTF-8 bytes, not characters: the limit is 16384, so 16383 bytes keep the GIL, while 6000
  // characters of three bytes each, 18000 bytes, release it.
  if (!page || page->size() < GIL_RELEASE_BYTES) {
    meta = DestinationMetadataParser::parse_metadata(text, std::move(match), *chosen);
  } else {
    // The guard takes the GIL back when the block is left, also when the parse throws, so the
    // exception translator can use the Python API.
    py::gil_scoped_release unlocked;
    meta = DestinationMetadataParser::parse_metadata(text, std::move(match), *chosen);
  }
  return metadata_dict(*meta);
}

// Builds a pattern only to return its text; the one that parse_price uses is left as it is.
py::str price_pattern_text(py::handle token_pattern) {
  return commerce::detail::make_price_pattern(text_of(token_pattern, "str")).pattern();
}

py::object decode_body(py::handle body, py::handle charset) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Raises TypeError unless body is bytes. Because the size is requested, zero bytes inside the
  // body are allowed and counted instead of being refused.
  if (PyBytes_AsStringAndSize(body.ptr(), &data, &size) != 0) throw py::error_already_set();
  const auto declared = optional_text_of(charset, "str or None");
  // The body is copied into a string of its own before decoding. The GIL stays held throughout, so
  // a large body blocks other Python threads for that time.
  return to_str(platform::charset::decode_body(std::string(data, static_cast<std::size_t>(size)), declared));
}

// Writes `data` to `path` through the library's one writer (OutputFile);
// its filesystem errors become the matching OSError subclass.
py::str write_output(py::handle path, py::handle data) {
  const std::string target(text_of(path, "str"));
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  // The pointer refers to the bytes object's own buffer. Bytes are immutable and the caller holds
  // them, so the buffer can be read below without the GIL.
  if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
  std::filesystem::path written;
  try {
    const py::gil_scoped_release unlocked;  // a FIFO may wait for its reader
    // Declared after the GIL guard and so destroyed before it: if write or commit throws, the
    // unfinished output is abandoned while the GIL is still released.
    platform::OutputFile out{std::filesystem::path(target)};
    out.write(std::string_view(bytes, static_cast<std::size_t>(size)));
    written = out.commit();
  } catch (const std::filesystem::filesystem_error& e) {
    // The try block has been unwound by now, so the GIL is held again and Python calls are
    // allowed. Python picks the subclass from errno, so it is set right before the call: ENOENT
    // gives FileNotFoundError and EISDIR gives IsADirectoryError.
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path1().c_str());
    throw py::error_already_set();
  }
  return py::str(written.string());
}

// Sorting makes the list the same whatever order the set iterates in. The order is by byte, so
// "10" comes before "9". The views borrow from the set, and to_str copies them into the list.
template <class Set>
py::list sorted_entries(const Set& s) {
  std::vector<std::string_view> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  py::list out;
  for (auto e : v) out.append(to_str(e));
  return out;
}

// Keeps the order of the array, unlike sorted_entries, so a table whose order matters comes out as
// it was written.
template <std::size_t N>
py::tuple tuple_of(const std::array<std::string_view, N>& a) {
  py::tuple out(N);
  for (std::size_t i = 0; i < N; ++i) out[i] = to_str(a[i]);
  return out;
}

// Each call builds new Python containers, so a caller that changes one does not alter the core's
// tables or what the next call returns.
py::dict tables() {
  using namespace commerce;
  py::dict t;
  t["MARKETPLACE_DOMAINS"] = sorted_entries(MARKETPLACE_DOMAINS);
  t["RESELLER_DOMAINS"] = sorted_entries(RESELLER_DOMAINS);
  t["SOCIAL_DOMAINS"] = sorted_entries(SOCIAL_DOMAINS);
  t["EDITORIAL_DOMAINS"] = sorted_entries(EDITORIAL_DOMAINS);
  t["PORTFOLIO_DOMAINS"] = sorted_entries(PORTFOLIO_DOMAINS);
  t["ARTICLE_PATH_PATTERNS"] = tuple_of(ARTICLE_PATH_PATTERNS);
  t["PORTFOLIO_PATH_PATTERNS"] = tuple_of(PORTFOLIO_PATH_PATTERNS);
  t["PORTFOLIO_KEYWORDS"] = tuple_of(PORTFOLIO_KEYWORDS);
  t["CATALOG_PATH_PATTERNS"] = tuple_of(CATALOG_PATH_PATTERNS);
  t["GENERIC_TITLES"] = sorted_entries(GENERIC_TITLES);
  t["TRACKING_PARAMS"] = sorted_entries(TRACKING_PARAMS);
  py::dict currency;
  for (const auto& [token, code] : CURRENCY_MAP) currency[to_str(token)] = to_str(code);
  t["CURRENCY_MAP"] = currency;
  t["_LD_JSON_SCRIPT_PATTERN"] = to_str(detail::LD_JSON_SCRIPT_PATTERN.pattern());
  t["_META_TAG_PATTERN"] = to_str(detail::META_TAG_PATTERN.pattern());
  t["_META_PROP_PATTERN"] = to_str(detail::META_PROP_PATTERN.pattern());
  t["_META_CONTENT_PATTERN"] = to_str(detail::META_CONTENT_PATTERN.pattern());
  // This is the text use_token_pattern compares with; passing it back unchanged selects the core's
  // own price parser.
  t["CURRENCY_TOKEN_PATTERN"] = to_str(parser::CURRENCY_TOKEN_PATTERN);
  return t;
}

// "name(signature)\n--\n\n" lets inspect.signature() and help() show the
// Python signature of a built-in function.
std::string doc(const char* signature, const char* text) {
  // For "tables()" the result begins with "tables()", then a line "--" and an empty line, then the
  // text. The signature must come first, and its name must match the function's, or Python takes
  // the whole string as plain documentation.
  return std::string(signature) + "\n--\n\n" + text;
}

}  // namespace

}  // namespace quorvant::python

// Importing only registers the callables. Those that return a price, an enumeration member or the
// metadata dict also need bind_models to have run, since host() throws until then; unwrap,
// extract_domain and tables work without it.
PYBIND11_MODULE(_core, m) {
  using namespace quorvant::python;
  namespace q = quorvant;
  py::options options;
  // pybind11 would otherwise put its own signature line in front of each docstring, and the form
  // built by doc() would no longer be recognised.
  options.disable_function_signatures();
  m.doc() = "The C++ core of quorvant.commerce. Use the package, not this module.";

  // Rethrowing is the way to learn the type behind the pointer. A type not caught here leaves the
  // lambda, and pybind11 passes it to the next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const q::TypeError& e) {
      // Passes on only the kind words, such as "str or None", so these errors read like those that
      // text_of raises directly.
      PyErr_SetString(PyExc_TypeError, e.expected().c_str());
    } catch (const q::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::filesystem::filesystem_error& e) {
      // Gives a plain OSError carrying just a message, without errno. write_output catches its own
      // filesystem errors earlier because it needs the exact subclass.
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });

  bind_output(m);
  // The parameter is a module type, so pybind11 itself refuses anything that is not a module
  // object. The docstring temporaries here and below may die at once, since pybind11 copies the
  // text.
  m.def("bind_models", &bind_models, doc("bind_models(models)", "Binds the host's record module.").c_str());
  m.def("unwrap", &unwrap, py::arg("url"),
        doc("unwrap(url)",
            "The direct, cleaned link: a web-search redirect replaced by its target, tracking\n"
            "parameters and text fragments removed; '' for ''. ValueError for a network\n"
            "location with an unmatched square bracket.")
            .c_str());
  m.def("extract_domain", &extract_domain, py::arg("url"),
        doc("extract_domain(url)",
            "The link's network location, lower-cased, one leading 'www.' removed; '' when\n"
            "the link has none.")
            .c_str());
  m.def("parse", &parse_price, py::arg("raw_price"), py::arg("currency_hint") = py::none(),
        doc("parse(raw_price, currency_hint=None)",
            "The first number of the text as a NormalizedPrice (amount rounded to two places,\n"
            "ISO 4217 currency from a token next to the number, else the hint, else 'USD'),\n"
            "or None for no text, blank text, no digits or an unreadable number.")
            .c_str());
  m.def("classify", &classify, py::arg("domain"), py::arg("title") = "", py::arg("brand") = py::none(),
        py::arg("merchant_name") = py::none(),
        doc("classify(domain, title='', brand=None, merchant_name=None)",
            "The seller's MerchantCategory: a major marketplace or reseller by its domain,\n"
            "else an official brand when the domain's distinctive label matches the brand,\n"
            "the merchant name or the title, else UNVERIFIED.")
            .c_str());
  m.def("_extract_sld", &extract_sld, py::arg("domain"),
        doc("_extract_sld(domain)", "The domain's distinctive label, lower case; '' when none is left.").c_str());
  m.def("_is_match", &is_match, py::arg("alpha_sld"), py::arg("text"),
        doc("_is_match(alpha_sld, text)",
            "Whether the text names the alphanumeric label: one contains the other, or every\n"
            "word of three or more characters occurs in the label.")
            .c_str());
  m.def("_find_ld_json_products", &find_ld_json_products, py::arg("html"),
        doc("_find_ld_json_products(html)",
            "The product objects of the page's JSON-LD scripts, as dicts, in walk order.")
            .c_str());
  m.def("_find_next_data_product", &find_next_data_product, py::arg("html"),
        doc("_find_next_data_product(html)", "The product dict of the page-data script, or None.").c_str());
  m.def("_extract_meta_tags", &extract_meta_tags, py::arg("html"),
        doc("_extract_meta_tags(html)",
            "The page's meta tags: lower-cased property or name -> stripped content.")
            .c_str());
  m.def("_extract_html_title", &extract_html_title, py::arg("html"),
        doc("_extract_html_title(html)",
            "The title element's text, whitespace collapsed, or None without a title element.")
            .c_str());
  // The handle parameters pass through pybind11 unconverted, which leaves the kind checks to the
  // function. profile follows kw_only, so giving it by position raises TypeError.
  m.def("parse_metadata", &parse_metadata, py::arg("html"), py::arg("direct_url"), py::arg("initial_title") = "",
        py::arg("initial_merchant") = "", py::arg("initial_price") = py::none(),
        py::arg("initial_stock") = py::none(), py::arg("rank") = 1, py::kw_only(), py::arg("profile") = "standard",
        doc("parse_metadata(html, direct_url, initial_title='', initial_merchant='', "
            "initial_price=None, initial_stock=None, rank=1, *, profile='standard')",
            "The metadata dict of one page (html None when the page was not obtained), with\n"
            "the match's own data as fall-backs. Keys: title, merchant_name, brand, sku,\n"
            "price, stock_status, condition, primary_image_url, shipping_info, page_type,\n"
            "match_score, fetch_source. profile='extended' runs further extraction rules.")
            .c_str());
  m.def("use_token_pattern", &use_token_pattern, py::arg("token_pattern"),
        doc("use_token_pattern(token_pattern)",
            "Makes parse() use the price pattern around the host's currency-token pattern.")
            .c_str());
  m.def("price_pattern_text", &price_pattern_text, py::arg("token_pattern"),
        doc("price_pattern_text(token_pattern)", "The price pattern's text around a currency-token pattern.")
            .c_str());
  m.def("decode_body", &decode_body, py::arg("body"), py::arg("charset") = py::none(),
        doc("decode_body(body, charset=None)",
            "A fetched body as text: a byte-order mark, else the declared charset, else a\n"
            "<meta> charset decides; without any, UTF-8 with U+FFFD for bad bytes.")
            .c_str());
  m.def("write_output", &write_output, py::arg("path"), py::arg("data"),
        doc("write_output(path, data)",
            "Writes bytes as the C++ exports do: a regular or missing file replaced by a\n"
            "synced rename, a FIFO or device in place, '-' and /dev/stdout the descriptor\n"
            "itself, a folder refused (IsADirectoryError). Returns the path written.")
            .c_str());
  m.def("check_result", &check_result, py::arg("json_text"),
        doc("check_result(json_text)",
            "Checks a saved result's JSON text as the C++ loader reads it: TypeError for a\n"
            "value of the wrong kind, ValueError naming the field for anything else.")
            .c_str());
  // offline is a C++ bool and so is converted by pybind11 before render_report runs; an unsuitable
  // value gets pybind11's own TypeError text, not the kind words.
  m.def("render_report", &render_report, py::arg("json_text"), py::arg("offline") = false,
        doc("render_report(json_text, offline=False)",
            "The HTML report of a result given as its JSON text (checked as check_result).")
            .c_str());
  m.def("tables", &tables, doc("tables()", "The vocabulary tables and pattern texts of the core.").c_str());
  // The value is copied at import, so assigning to this attribute from Python does not change the
  // core's default.
  m.attr("DEFAULT_TIMEOUT") = q::commerce::ScraplingDestinationFetcher::DEFAULT_TIMEOUT;
  m.attr("__version__") = QUORVANT_COMMERCE_VERSION;
  add_async(m);
}
