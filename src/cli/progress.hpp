// A progress line on standard error for long runs: done/total and the rate
// per second, redrawn in place at most ten times a second. Callers create it
// only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>

namespace quorvant::cli {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  /// `unit` names what is counted ("matches", "pages").
  explicit ProgressLine(std::string unit) : unit_(std::move(unit)), start_(Clock::now()) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { finish(); }

  /// Redraws the line unless it was drawn less than 100 ms ago (the last
  /// count, done == total, is always drawn). `extra` follows the figures.
  void update(std::size_t done, std::size_t total, std::string_view extra = {}) {
    const auto now = Clock::now();
    if (drawn_ && done != total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const auto rate = seconds > 0 ? static_cast<long long>(static_cast<double>(done) / seconds) : 0LL;
    std::string line = "\r" + std::to_string(done) + '/' + std::to_string(total) + ' ' + unit_ + ", " +
                       std::to_string(rate) + ' ' + unit_ + "/s";
    if (!extra.empty()) line.append(", ").append(extra);
    // Pads over the rest of a longer previous line.
    const std::size_t shown = line.size();
    if (shown < width_) line.append(width_ - shown, ' ');
    width_ = shown;
    std::cerr << line << std::flush;
  }

  /// Ends the line (once) if anything was drawn.
  void finish() {
    if (drawn_) std::cerr << '\n' << std::flush;
    drawn_ = false;
  }

 private:
  std::string unit_;
  Clock::time_point start_;
  Clock::time_point last_{};
  bool drawn_ = false;
  std::size_t width_ = 0;
};

}  // namespace quorvant::cli
