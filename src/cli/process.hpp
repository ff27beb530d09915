// How the tool ends and talks: its exit statuses, usage errors, status lines on
// standard error, checked writes of standard output, and Ctrl-C. Every
// subcommand uses these, so that the whole tool behaves one way.
#pragma once

#include <stdexcept>
#include <string>
#include <streambuf>
#include <string_view>

namespace quorvant::cli {

/// The tool's exit statuses (the README's table).
namespace exit_status {
/// Done; links whose page was not obtained are not failures.
inline constexpr int SUCCESS = 0;
/// Some inputs or archive entries failed, or an output could not be written.
inline constexpr int FAILURE = 1;
/// A usage or input error found before any work: bad option value, unknown
/// subcommand, bad output path, malformed input file.
inline constexpr int USAGE = 2;
/// Interrupted by Ctrl-C; no partial output file is left.
inline constexpr int INTERRUPTED = 130;
}  // namespace exit_status

/// A usage or input error found before any work. Thrown from a subcommand;
/// main prints "quorvant-commerce: <what>" on standard error and exits with
/// exit_status::USAGE.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Writes "quorvant-commerce: <command>: <message>" as one line on standard
/// error (just "quorvant-commerce: <message>" when `command` is empty). Status
/// and error lines go there; data goes to standard output.
void status_line(std::string_view command, std::string_view message);

/// The bytes of the input file `path`, or of standard input for "-". A file
/// that cannot be read (missing, a folder, no permission) is a UsageError
/// naming the path and the system's reason ("x.html: No such file or
/// directory"). Pipes and devices are read to their end.
[[nodiscard]] std::string read_input_file(const std::string& path);
/// As above, the UsageError's text starting with "<command>: ".
[[nodiscard]] std::string read_input_file(const std::string& path, std::string_view command);

/// Standard output through a buffer whose every write is checked. A failed
/// write ends the process at once: a closed pipe (EPIPE) silently, killed by
/// SIGPIPE as cat is; any other error (ENOSPC, EIO, ...) with
/// "quorvant-commerce: write error: <reason>" and exit_status::FAILURE. Both
/// remove the temporaries of unfinished outputs first. Installed into std::cout for
/// the guard's lifetime; flushing std::cout writes.
class CheckedStdout {
 public:
  CheckedStdout();
  ~CheckedStdout();  // flushes (a failure ends the process) and restores std::cout
  CheckedStdout(const CheckedStdout&) = delete;
  CheckedStdout& operator=(const CheckedStdout&) = delete;

 private:
  std::streambuf* previous_;
};

/// Makes SIGINT (and SIGTERM) end the process with 128 + the signal's number
/// after removing the temporaries of unfinished
/// outputs (platform::abandon_temporaries), and makes a write to a
/// closed pipe an EPIPE error instead of a signal. Call first in main, before
/// any thread starts: it blocks the signals in the calling thread, whose mask
/// every later thread inherits, and waits for them on a thread of its own.
void handle_interruption();

}  // namespace quorvant::cli
