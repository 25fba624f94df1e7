#pragma once

// Small pieces the fuzz targets share: the input cut into lines, the response writer that
// keeps what a handler wrote, and a check that stops the run on a broken promise.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tests/unit/support/recorder.h"

namespace fv::fuzz {

// Check ends the run with the message when cond is false; libFuzzer keeps the input.
inline void Check(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Lines cuts text at each "\n"; the seeds are plain text, one field a line.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Line gives line i, "" past the end.
inline std::string_view Line(const std::vector<std::string_view>& lines, size_t i) {
  return i < lines.size() ? lines[i] : std::string_view();
}

// Recorder keeps what a handler wrote; the unit tests' recorder, so both see an answer alike.
using Recorder = fv::testing::ResponseRecorder;

}  // namespace fv::fuzz
