#include "pkg/config/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace fv::config {

void Log(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(prefix, n);
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // one write per line keeps lines of concurrent requests whole
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void LogPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int len = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string buf(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  if (len > 0) std::vsnprintf(buf.data(), buf.size() + 1, fmt, ap);
  va_end(ap);
  Log(buf);
}

void Println(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace fv::config
