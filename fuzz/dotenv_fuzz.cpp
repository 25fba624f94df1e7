// The .env reader: any bytes parse or fail without crashing; a parsed key is always usable
// as a variable name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = fv::config::ParseDotEnv(text);
  if (entries) {
    for (const auto& [k, v] : *entries) {
      if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
