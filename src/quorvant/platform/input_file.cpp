/*
 * Reads a file through POSIX calls in 64 KiB chunks until read returns 0, turning a failed call
 * into an exception.
 */
#include "quorvant/platform/input_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace quorvant::platform {

std::string read_whole_file(const std::filesystem::path& path) {
  const auto fail = [&path](int err) {
    throw std::filesystem::filesystem_error("cannot read file", path, std::error_code(err, std::generic_category()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  std::string bytes;
  std::array<char, 1 << 16> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before it read anything, so retrying loses no bytes.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      fail(err);
    }
    // A read may come back short, so only n bytes count.
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace quorvant::platform
