// The one way this project writes a file: OutputFile decides from what the
// path names how to write it (replace a regular file by rename, write a FIFO
// or device in place, write to an inherited descriptor), buffers and streams
// the bytes, and commits them. abandon_temporaries() lets a signal handler
// remove the temporaries of writes still in progress.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvant::platform {

/// A path names something no writer writes to: a directory, a socket, a
/// block device. Thrown by OutputFile before anything is written.
class RefusedOutput : public std::filesystem::filesystem_error {
 public:
  using std::filesystem::filesystem_error::filesystem_error;
};

/// One output being written. By what the path names, after following
/// symbolic links:
/// - missing or a regular file: written to a hidden temporary beside it
///   (".quorvant-PID-N.tmp"), synced, renamed over it, then the folder is
///   synced. A replaced file keeps its permission bits; a new one is 0644 and
///   missing folders 0755, narrowed by the umask. Temporaries of this name
///   pattern left by processes that no longer run are removed first.
/// - a FIFO or a character device: opened and written in place.
/// - "-", "/dev/stdout", "/dev/stderr", "/dev/fd/N", "/proc/self/fd/N": written
///   to that descriptor of this process as it is (no reopening, no
///   truncation: an appending descriptor keeps appending).
/// - anything else: RefusedOutput.
/// Bytes are buffered; commit() makes them final. Destroyed uncommitted, the
/// output is abandoned: a temporary is removed (the old file stays), a
/// FIFO, device or descriptor keeps what was already written. Errors are
/// std::filesystem::filesystem_error naming the path. Not thread-safe.
///   OutputFile out("out/result.csv");
///   out.write("a,b\r\n");
///   std::filesystem::path written = out.commit();
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path);
  /// Replaces the regular file `name` directly inside the open folder
  /// `dir_fd` (no link is followed; the folder must stay open until commit).
  OutputFile(int dir_fd, std::string_view name);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Appends `bytes` (written out when the buffer fills).
  void write(std::string_view bytes);
  /// Writes out the buffer, syncs and renames into place (once); returns the
  /// path written: absolute with links resolved, or the descriptor's name.
  std::filesystem::path commit();
  /// The path that commit() returns.
  [[nodiscard]] const std::filesystem::path& target() const noexcept { return target_; }
  /// The folder the temporary is in (for scratch files on the same file
  /// system), or empty when writing in place or to a descriptor.
  [[nodiscard]] std::filesystem::path folder() const { return own_dir_ ? target_.parent_path() : std::filesystem::path{}; }

 private:
  void open_temporary();
  void flush();
  void abandon() noexcept;

  std::filesystem::path target_;
  std::string buffer_;
  int fd_ = -1;
  bool own_fd_ = false;   // close fd_ when done (not for inherited descriptors)
  int dir_fd_ = -1;       // folder of a temporary; -1 when writing in place
  bool own_dir_ = false;  // dir_fd_ was opened here
  std::string temp_;      // temporary's name inside dir_fd_, or empty
  std::string name_;      // target's name inside dir_fd_
  int slot_ = -1;         // registry slot of the temporary
  bool committed_ = false;
};

/// Checks, without writing anything, that `path` names something OutputFile
/// writes to; throws RefusedOutput otherwise (other failures, such as a
/// missing permission, show when writing). For refusing bad arguments
/// before any work.
void check_output_path(const std::filesystem::path& path);

/// Removes the temporaries of every OutputFile not yet committed or
/// abandoned. Async-signal-safe: for a SIGINT handler that then exits. The
/// registry it reads is the one piece of process state of this file (fixed
/// slots, no allocation).
void abandon_temporaries() noexcept;

}  // namespace quorvant::platform
