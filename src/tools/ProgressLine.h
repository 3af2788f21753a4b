// The one live status line a tool keeps on a terminal while it works, with a progress bar and
// human-readable byte counts and rates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orbitrace::tools {

class ProgressLine {
 public:
  // Draws on `out` only when `enabled` (a tool passes StdoutIsTerminal() unless told otherwise).
  ProgressLine(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool Enabled() const { return enabled_; }
  // Redraws the line with `text` (carriage return, the text, clear to the end of the line).
  void Show(const std::string& text);
  // Ends the line, so that what is printed next starts on a line of its own.
  void Finish();

 private:
  std::FILE* out_;
  bool enabled_;
  bool drawn_ = false;
};

// "[#####.....]  50%" for `fraction` (clamped to 0..1) in `width` cells.
std::string ProgressBar(double fraction, int width);
// 1536 -> "1.5 KiB", 10485760 -> "10.0 MiB"; below 1 KiB the exact count with " B".
std::string HumanBytes(uint64_t bytes);

}  // namespace orbitrace::tools
