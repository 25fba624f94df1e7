#pragma once

#include <string>

#include "pkg/http/http.h"

namespace fv::handlers {

// GetLanguage gives the catalogue language of a request: query lang, else language; empty
// gives "ru-RU", "en" gives "en-US", "ru" gives "ru-RU", anything else passes unchanged.
std::string GetLanguage(const http::Request& r);

}  // namespace fv::handlers
