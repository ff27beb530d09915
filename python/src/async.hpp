// Native work awaited from asyncio: a task runs C++ coroutines on its own
// io_context in a native thread, without the GIL, and reports completion to
// the host's loop; cancelling it cancels the coroutine (fetches included).
#pragma once

#include <pybind11/pybind11.h>

namespace quorvant::python {

/// Adds the fetcher classes (CurlFetcher, PageArchive), the Response of their
/// get(), and the task entry points (enrich, fetch_many, get) to `m`.
void add_async(pybind11::module_& m);

}  // namespace quorvant::python
