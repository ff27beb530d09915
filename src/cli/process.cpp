/*
 * Gathers how the process reads input, reports status and ends. Standard output goes through one
 * shared buffer that ends the process on a failed write, and stop signals are taken by a waiting
 * thread. Both endings discard unfinished outputs explicitly, because they leave without running
 * destructors. The closed-pipe ending relies on handle_interruption having ignored SIGPIPE;
 * otherwise the signal would kill the process before that cleanup.
 */
#include "process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "quorvant/platform/input_file.hpp"
#include "quorvant/platform/output_file.hpp"

namespace quorvant::cli {

namespace {

constexpr std::string_view TOOL = "quorvant-commerce";

// Ends the process after a failed write of standard output.
[[noreturn]] void end_after_write_error(int err) {
  platform::abandon_temporaries();
  if (err == EPIPE) {
    // The signal is ignored by then and may be blocked; both must be undone, or raise() would
    // return and the error message below would be printed.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    std::raise(SIGPIPE);
  }
  // Not through std::cerr: it is tied to std::cout, whose flush failed.
  const std::string line = std::string(TOOL) + ": write error: " + std::strerror(err) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(exit_status::FAILURE);
}

class CheckedBuffer final : public std::streambuf {
 public:
  CheckedBuffer() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

 protected:
  // Called when the buffer is full. Draining first guarantees room for `c`; an eof argument asks
  // for the drain alone.
  int_type overflow(int_type c) override {
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Held bytes go out first to keep the order. With 60000 of 65536 bytes held, 10000 more do not
    // fit, so the buffer is drained and they are copied in; a piece of 65536 or more is written
    // directly.
    if (n > epptr() - pptr()) {
      drain();
      if (n >= static_cast<std::streamsize>(buffer_.size())) {
        write_all(s, static_cast<std::size_t>(n));
        return n;
      }
    }
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }

  int sync() override {
    drain();
    return 0;
  }

 private:
  void drain() {
    // The size must be taken before setp() resets the put pointer.
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    write_all(buffer_.data(), size);
  }

  static void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        end_after_write_error(errno);
      }
      // write() may accept only part of the data, so the loop goes on from the first unwritten
      // byte.
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  std::array<char, 1 << 16> buffer_{};
};

CheckedBuffer& checked_buffer() {
  static CheckedBuffer* buffer = new CheckedBuffer;  // lives as long as std::cout may be used
  return *buffer;
}

}  // namespace

void status_line(std::string_view command, std::string_view message) {
  std::string line(TOOL);
  line += ": ";
  if (!command.empty()) {
    line += command;
    line += ": ";
  }
  line += message;
  line += '\n';
  std::cerr << line << std::flush;
}

std::string read_input_file(const std::string& path) {
  if (path == "-") return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  try {
    return platform::read_whole_file(path);
  } catch (const std::filesystem::filesystem_error& e) {
    throw UsageError(path + ": " + e.code().message());
  }
}

std::string read_input_file(const std::string& path, std::string_view command) {
  try {
    return read_input_file(path);
  } catch (const UsageError& e) {
    throw UsageError(std::string(command) + ": " + e.what());
  }
}

CheckedStdout::CheckedStdout() : previous_(std::cout.rdbuf(&checked_buffer())) {}

CheckedStdout::~CheckedStdout() {
  // The flush must come before the swap, or it would reach the previous buffer and leave text
  // behind in the checked one.
  std::cout.flush();
  std::cout.rdbuf(previous_);
}

void handle_interruption() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // `stop` is captured by value because the detached thread outlives this call. SIGINT (2) gives
  // status 130, SIGTERM (15) gives 143.
  std::thread([stop] {
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    platform::abandon_temporaries();
    ::_exit(128 + sig);
  }).detach();
}

}  // namespace quorvant::cli
