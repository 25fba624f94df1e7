#pragma once

// The process-wide logger: one line per call on standard error, each starting with the local
// date and time ("2025/01/31 09:05:07 ") and ending with a line break.
//
// Log lines carry text from outside (paths, queries, headers, answers of other services), so
// every line is written through EscapeLogText: a line break or a terminal sequence inside
// such a text can neither start a forged line nor move the cursor.

#include <string>
#include <string_view>

namespace fv::config {

// EscapeLogText gives text with its control characters written out: "\n", "\r" and "\t" as
// those two characters, every other C0 control, DEL and C1 control (U+0080 to U+009F, each
// of its two UTF-8 bytes) as "\x" and two lower-case hexadecimal digits, and so is every
// byte that is not part of valid UTF-8. All else is kept byte for byte; the result is valid
// UTF-8 without control characters.
std::string EscapeLogText(std::string_view text);

// CountCodePoints gives the number of code points of valid UTF-8 text (continuation bytes
// are not counted).
size_t CountCodePoints(std::string_view text);

// Log writes line, escaped, with the date-time prefix; one final line break of line is the
// line's end, not part of its text.
void Log(std::string_view line);
// LogPrintf formats like printf and writes the result as Log does.
void LogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Println writes line, escaped (a line break in it too), and a line break to standard output
// in one write.
void Println(std::string_view line);

}  // namespace fv::config
