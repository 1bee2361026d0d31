// A progress bar on standard error for a long call (a download, a copy): a redrawn bar on
// a terminal, a plain line per phase and quarter otherwise. Used by one thread.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "domain/domain.h"

namespace kelvarion::cli {

// Shows reports with "phase", "percent" and "message" keys (download and snapshot progress).
class Progress {
 public:
  explicit Progress(std::string label) : label_(std::move(label)), tty_(::isatty(STDERR_FILENO)) {}
  ~Progress() { Done(); }

  void Show(const domain::Json& p) {
    const std::string phase = p.value("phase", "");
    const int percent = int(p.value("percent", 0.0));
    const std::string message = p.value("message", phase);
    if (tty_) {
      const int filled = percent * 30 / 100;
      std::fprintf(stderr, "\r\033[K%s  [%s%s] %3d%%  %s", label_.c_str(),
                   std::string(size_t(filled), '#').c_str(),
                   std::string(size_t(30 - filled), '.').c_str(), percent, phase.c_str());
      drawn_ = true;
    } else if (phase != phase_ || percent / 25 != step_) {
      // The download's own message carries its percentage already.
      const std::string pct =
          message.find('%') == std::string::npos ? fmt::format(" {}%", percent) : "";
      std::fprintf(stderr, "%s: %s%s\n", label_.c_str(), message.c_str(), pct.c_str());
    }
    std::fflush(stderr);
    phase_ = phase;
    step_ = percent / 25;
  }
  void Done() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  std::string label_;
  bool tty_;
  bool drawn_ = false;
  std::string phase_;
  int step_ = -1;
};

}  // namespace kelvarion::cli
