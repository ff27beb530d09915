// The project's one file writer (platform::OutputFile) for the package's
// Python code: exports and merged parts are written under the same rules as
// the command line's.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvant::python {

/// Adds the class OutputFile to the extension module.
void bind_output(pybind11::module_& m);

}  // namespace quorvant::python
