#pragma once

// The process-wide logger: one line per call on standard error, each starting with the local
// date and time ("2025/01/31 09:05:07 ") and ending with a line break.

#include <string_view>

namespace fv::config {

void Log(std::string_view line);
// LogPrintf formats like printf; a missing final line break is added.
void LogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Println writes one whole line (a line break added) to standard output in one write.
void Println(std::string_view line);

}  // namespace fv::config
