/*
 * Offers the library's file writer to Python as a context manager that can be written in pieces.
 * An output is open from construction until commit or close, and the owning pointer out_ is the
 * whole state: null means closed. Leaving a with block closes the output, so without a commit
 * inside it the written data is abandoned even when no exception occurred.
 */
#include "output.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host.hpp"
#include "quorvant/platform/output_file.hpp"

namespace py = pybind11;

namespace quorvant::python {

namespace {

// One output in progress; closing it uncommitted abandons it (a temporary is
// removed and the old file stays).
class PyOutputFile {
 public:
  explicit PyOutputFile(const std::filesystem::path& path) : out_(std::make_unique<platform::OutputFile>(path)) {}

  // bytes are written unchanged and a str as its UTF-8 text.
  void write(py::handle data) {
    if (!out_) throw py::value_error("write to a closed output");
    if (PyBytes_Check(data.ptr())) {
      out_->write(std::string_view(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))));
    } else {
      out_->write(text_of(data, "str or bytes"));
    }
  }

  std::string commit() {
    if (!out_) throw py::value_error("commit of a closed output");
    std::string written = out_->commit().string();
    // Reached only if commit succeeded; after a failure the output stays open, and close() can
    // still abandon it.
    out_.reset();
    return written;
  }

  // Closing twice, or after commit, does nothing.
  void close() noexcept { out_.reset(); }

 private:
  std::unique_ptr<platform::OutputFile> out_;
};

}  // namespace

void bind_output(py::module_& m) {
  py::class_<PyOutputFile>(m, "OutputFile",
                           "OutputFile(path): one file being written, by what the path names (a regular or\n"
                           "missing file replaced by a synced rename, a FIFO or device written in place,\n"
                           "'-' or /dev/stdout written to the descriptor; a folder refused with OSError).\n"
                           "write() appends, commit() makes it final and returns the path written, close()\n"
                           "before commit() abandons it.")
      .def(py::init([](py::handle path) {
             // str() is applied first, so path objects such as pathlib.Path work too.
             return std::make_unique<PyOutputFile>(std::filesystem::path(std::string(text_of(py::str(path), "str"))));
           }),
           py::arg("path"))
      .def("write", &PyOutputFile::write, py::arg("data"))
      .def("commit", &PyOutputFile::commit)
      .def("close", &PyOutputFile::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyOutputFile& self, py::args) { self.close(); });
}

}  // namespace quorvant::python
