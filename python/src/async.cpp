#include "async.hpp"

#include <pybind11/stl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "host.hpp"
#include "quorvant/commerce/commerce.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/relevance.hpp"

namespace quorvant::python {

namespace {

namespace asio = boost::asio;
using commerce::AsyncFetcher;
using commerce::FetchResponse;

/// One piece of native work. start() runs `work` on a fresh io_context in a
/// detached native thread; when it ends (result, error or cancellation) the
/// thread sends one byte on the socket it was given and closes it, which
/// wakes the host's loop. The thread never touches the interpreter, so it
/// cannot race with its shutdown. The Python side then reads the outcome with
/// result(). cancel() may be called from any thread.
class NativeTask : public std::enable_shared_from_this<NativeTask> {
 public:
  using Work = std::function<asio::awaitable<void>()>;
  using Convert = std::function<py::object()>;

  NativeTask(Work work, Convert convert) : work_(std::move(work)), convert_(std::move(convert)) {}

  /// Starts the work; `done_fd` (one end of a socket pair) belongs to the task.
  void start(int done_fd) {
    auto self = shared_from_this();
    std::thread([self, done_fd] { self->run(done_fd); }).detach();
  }

  void cancel() {
    asio::post(ctx_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }

  /// The work's outcome: the converted result, or its exception re-raised.
  py::object result() {
    if (error_) std::rethrow_exception(error_);
    return convert_();
  }

 private:
  void run(int done_fd) {
    asio::co_spawn(ctx_, work_(),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e) { error_ = std::move(e); }));
    // A cancel() posted before run() starts is still delivered: the work has
    // been spawned by then.
    ctx_.run();
    work_ = nullptr;
    const char byte = 1;
    // The reader may be gone (the awaiting task was cancelled): nothing to
    // tell then, and no SIGPIPE either.
    while (::send(done_fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::close(done_fd);
  }

  asio::io_context ctx_;
  asio::cancellation_signal signal_;
  Work work_;
  Convert convert_;
  std::exception_ptr error_;
};

/// A fetcher over a page map that the host's own fetcher produced: every page
/// is served as UTF-8 text.
class PageMapFetcher final : public AsyncFetcher {
 public:
  explicit PageMapFetcher(commerce::PageMap pages) : pages_(std::move(pages)) {}
  asio::awaitable<std::optional<FetchResponse>> get(std::string url, int /*timeout*/) override {
    const auto* page = pages_.find(url);
    if (page == nullptr || !page->has_value()) co_return std::nullopt;
    co_return FetchResponse{**page, "utf-8"};
  }

 private:
  commerce::PageMap pages_;
};

/// The C++ fetcher behind a Python fetcher argument: a built-in fetcher, or
/// nullptr for None.
std::shared_ptr<AsyncFetcher> native_fetcher(py::handle f) {
  if (f.is_none()) return nullptr;
  return f.cast<std::shared_ptr<AsyncFetcher>>();
}

std::vector<models::VisualMatch> read_matches(const py::list& matches) {
  std::vector<models::VisualMatch> out;
  out.reserve(matches.size());
  for (py::handle m : matches) {
    models::VisualMatch v;
    v.link = std::string(text_of(m.attr("link"), "str"));
    v.title = std::string(text_of(m.attr("title"), "str"));
    const auto opt = [&](const char* name) -> std::optional<std::string> {
      auto t = optional_text_of(m.attr(name), "str or None");
      return t ? std::optional<std::string>(*t) : std::nullopt;
    };
    v.source = opt("source");
    v.price = opt("price");
    v.currency = opt("currency");
    v.thumbnail = opt("thumbnail");
    v.in_stock = optional_bool_of(m.attr("in_stock"));
    out.push_back(std::move(v));
  }
  return out;
}

/// The links of a batch, unwrapped, as the enrichment will fetch them.
py::list direct_urls(const py::list& matches) {
  py::list out;
  for (py::handle m : matches) {
    out.append(to_str(commerce::URLUnwrapper::unwrap(text_of(m.attr("link"), "str"))));
  }
  return out;
}

commerce::PageMap page_map_of(py::handle html_map) {
  if (!PyDict_Check(html_map.ptr())) throw py::type_error("dict");
  commerce::PageMap pages;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(html_map)) {
    if (!PyUnicode_Check(key.ptr())) continue;  // never looked up
    auto page = optional_text_of(value, "str or None");
    pages.emplace(std::string(text_of(key, "str")), page ? std::optional<std::string>(*page) : std::nullopt);
  }
  return pages;
}

/// What the market summary reads of a record: currency, amount, stock, page type.
struct SummaryFields {
  long long position;
  std::optional<std::string> currency;
  std::optional<double> amount;
  std::optional<models::StockStatus> stock;
  models::PageType page_type;
};

void append_json_list(std::string& out, const auto& values, auto&& render) {
  out += '[';
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ", ";
    first = false;
    render(v);
  }
  out += ']';
}

/// The records of a partition as the lines of its part file, labelled by the
/// stand-in relevance rule where unlabelled, each line
///   {"position":P,"item":{...},"csv":[15 cells],"summary":[currency, amount, stock, page type]}
/// with the texts that the package's Python rendering of the stand-in records
/// gives (json.dumps layout, non-ASCII as is).
struct PartLines {
  std::string text;
  std::vector<SummaryFields> fields;

  void add(long long position, models::EnrichedCommerceMatch& item) {
    if (!item.relevance) item.relevance = relevance::classify_match_relevance(item, nullptr);
    SummaryFields f{position, std::nullopt, std::nullopt, item.stock_status, item.page_type};
    if (item.price) {
      f.currency = item.price->currency;
      f.amount = item.price->amount;
    }
    text += "{\"position\":";
    text += std::to_string(position);
    text += ",\"item\":";
    models::append_json(text, item, std::nullopt, true);
    text += ",\"csv\":";
    append_json_list(text, commerce::csv_cells(item), [this](const std::string& c) { text += platform::json::quote(c); });
    text += ",\"summary\":[";
    text += f.currency ? platform::json::quote(*f.currency) : std::string("null");
    text += ", ";
    text += f.amount ? platform::numbers::float_json(*f.amount) : std::string("null");
    text += ", ";
    text += f.stock ? platform::json::quote(models::value(*f.stock)) : std::string("null");
    text += ", ";
    text += platform::json::quote(models::value(f.page_type));
    text += "]}\n";
    fields.push_back(std::move(f));
  }

  [[nodiscard]] py::object to_python() const {
    py::list out;
    for (const auto& f : fields) {
      out.append(py::make_tuple(f.position, to_str_or_none(f.currency),
                                f.amount ? py::object(py::float_(*f.amount)) : py::object(py::none()),
                                f.stock ? to_str(models::value(*f.stock)) : py::object(py::none()),
                                to_str(models::value(f.page_type))));
    }
    return py::make_tuple(to_str(text), std::move(out));
  }
};

/// Enrichment of `matches` (already cut to the batch) as a task. With
/// `html_map` (a dict from the host's own fetch) the pages come from it;
/// otherwise `fetcher` (a built-in fetcher or None) fetches them. The result
/// is the host's records; with `part_positions` (one input position per
/// match) it is instead (part text, summary fields) of PartLines, rendered
/// on the task's own thread.
std::shared_ptr<NativeTask> enrich_task(const py::list& matches, const py::list& urls, py::handle fetcher,
                                        py::handle html_map, unsigned jobs, unsigned per_host, unsigned concurrency,
                                        long long first_rank, py::handle profile, int timeout,
                                        std::optional<std::vector<long long>> part_positions) {
  const auto chosen = commerce::profile_named(text_of(profile, "str"));
  if (!chosen) throw py::value_error("profile must be 'standard' or 'extended'");
  if (part_positions && part_positions->size() != matches.size()) {
    throw py::value_error("part_positions: one position per match expected");
  }
  auto input = std::make_shared<std::vector<models::VisualMatch>>(read_matches(matches));
  auto options = std::make_shared<commerce::EnrichOptions>();
  options->jobs = jobs;
  options->per_host = per_host;
  options->concurrency = concurrency;
  options->profile = *chosen;
  options->timeout = timeout;
  options->first_rank = first_rank;
  options->direct_urls.reserve(urls.size());
  for (py::handle u : urls) options->direct_urls.emplace_back(text_of(u, "str"));
  if (!html_map.is_none()) {
    options->fetcher = std::make_shared<PageMapFetcher>(page_map_of(html_map));
  } else {
    options->fetcher = native_fetcher(fetcher);
  }
  auto output = std::make_shared<std::vector<models::EnrichedCommerceMatch>>();
  if (part_positions) {
    auto lines = std::make_shared<PartLines>();
    auto work = [input, output, options, lines, positions = std::move(*part_positions)]() -> asio::awaitable<void> {
      *output = co_await commerce::CommerceEnricher::enrich_matches_deep_async(std::move(*input), std::nullopt,
                                                                                std::move(*options));
      lines->fields.reserve(output->size());
      for (std::size_t i = 0; i < output->size(); ++i) lines->add(positions[i], (*output)[i]);
      output->clear();
    };
    return std::make_shared<NativeTask>(std::move(work), [lines] { return lines->to_python(); });
  }
  auto work = [input, output, options]() -> asio::awaitable<void> {
    *output = co_await commerce::CommerceEnricher::enrich_matches_deep_async(std::move(*input), std::nullopt,
                                                                              std::move(*options));
  };
  auto convert = [output] {
    py::list items;
    for (const auto& m : *output) items.append(to_match(m));
    return py::object(std::move(items));
  };
  return std::make_shared<NativeTask>(std::move(work), std::move(convert));
}

std::shared_ptr<NativeTask> fetch_many_task(const py::list& urls, std::optional<int> max_workers, int timeout,
                                            py::handle fetcher) {
  std::vector<std::string> links;
  links.reserve(urls.size());
  for (py::handle u : urls) links.emplace_back(text_of(u, "str"));
  auto chosen = native_fetcher(fetcher);
  if (max_workers && *max_workers < 0) throw py::value_error("Semaphore initial value must be >= 0");
  auto output = std::make_shared<commerce::PageMap>();
  auto work = [links = std::move(links), max_workers, timeout, chosen, output]() mutable -> asio::awaitable<void> {
    *output = co_await commerce::ScraplingDestinationFetcher::fetch_many(std::move(links), max_workers, timeout,
                                                                         commerce::FetcherChoice{chosen});
  };
  auto convert = [output] {
    py::dict out;
    for (const auto& [url, page] : output->entries()) out[to_str(url)] = to_str_or_none(page);
    return py::object(std::move(out));
  };
  return std::make_shared<NativeTask>(std::move(work), std::move(convert));
}

/// What a built-in fetcher's get() gives: the raw body and the declared charset.
struct Response {
  py::bytes body;
  std::optional<std::string> charset;
};

std::shared_ptr<NativeTask> get_task(std::shared_ptr<AsyncFetcher> fetcher, std::string url, int timeout) {
  auto output = std::make_shared<std::optional<FetchResponse>>();
  auto work = [fetcher, url = std::move(url), timeout, output]() -> asio::awaitable<void> {
    *output = co_await fetcher->get(url, timeout);
  };
  auto convert = [output]() -> py::object {
    if (!*output) return py::none();
    return py::cast(Response{py::bytes((*output)->body), (*output)->charset});
  };
  return std::make_shared<NativeTask>(std::move(work), std::move(convert));
}

}  // namespace

void add_async(py::module_& m) {
  py::class_<NativeTask, std::shared_ptr<NativeTask>>(m, "NativeTask",
                                                      "Native work awaited through the package's _await_native.")
      .def("start", &NativeTask::start, py::arg("done_fd"))
      .def("cancel", &NativeTask::cancel)
      .def("result", &NativeTask::result);

  py::class_<Response>(m, "Response", "The response of a built-in fetcher: the raw body and the declared charset.")
      .def_readonly("body", &Response::body)
      .def_readonly("charset", &Response::charset);

  py::class_<AsyncFetcher, std::shared_ptr<AsyncFetcher>>(m, "NativeFetcher", "A fetcher that runs in C++.");
  py::class_<commerce::CurlFetcher, AsyncFetcher, std::shared_ptr<commerce::CurlFetcher>>(
      m, "CurlFetcher",
      "CurlFetcher(allow_private_network=False)\n--\n\n"
      "The built-in web fetcher (libcurl): http and https only, at most 10 redirects,\n"
      "bodies cut at 8 MiB, silent. Loopback and private addresses are refused unless\n"
      "allow_private_network is true.")
      .def(py::init([](bool allow) {
             return std::make_shared<commerce::CurlFetcher>(
                 commerce::CurlFetcherOptions{.allow_private_network = allow});
           }),
           py::arg("allow_private_network") = false);
  py::class_<commerce::PageArchive, AsyncFetcher, std::shared_ptr<commerce::PageArchive>>(
      m, "PageArchive",
      "PageArchive(path)\n--\n\n"
      "Saved pages served as a fetcher: a JSON file mapping link -> page text or null,\n"
      "or a folder whose index.json maps link -> file name or null. ValueError when\n"
      "the archive cannot be read.")
      .def(py::init([](const py::object& path) {
             const py::object fs = py::module_::import("os").attr("fspath")(path);
             return std::make_shared<commerce::PageArchive>(std::string(text_of(fs, "str")));
           }),
           py::arg("path"))
      .def("__len__", &commerce::PageArchive::size);

  m.def("enrich_task", &enrich_task, py::arg("matches"), py::arg("direct_urls"), py::arg("fetcher"),
        py::arg("html_map"), py::arg("jobs"), py::arg("per_host"), py::arg("concurrency"),
        py::arg("first_rank"), py::arg("profile"), py::arg("timeout") = 5, py::arg("part_positions") = py::none());
  m.def("fetch_many_task", &fetch_many_task, py::arg("urls"), py::arg("max_workers"), py::arg("timeout"),
        py::arg("fetcher"));
  m.def("get_task", [](const std::shared_ptr<AsyncFetcher>& f, py::handle url, int timeout) {
    return get_task(f, std::string(text_of(url, "str")), timeout);
  });
  m.def("direct_urls", &direct_urls, py::arg("matches"));
}

}  // namespace quorvant::python
