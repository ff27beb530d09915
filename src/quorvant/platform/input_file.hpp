// Reading a whole input file: read_whole_file() opens once and reads to the
// end, so that pipes and devices work as files do. Beside output_file.hpp.
#pragma once

#include <filesystem>
#include <string>

namespace quorvant::platform {

/// The bytes of the file at `path`, read until its end. Throws
/// std::filesystem::filesystem_error ("cannot read file", the path, the
/// system's error) when it cannot be opened or read. Thread-safe.
[[nodiscard]] std::string read_whole_file(const std::filesystem::path& path);

}  // namespace quorvant::platform
