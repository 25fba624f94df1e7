/*
 * Picks the request's catalogue language; lang wins over language, so lang=en with language=ru
 * gives "en-US".
 */
#include "pkg/handlers/request/lang_helper.h"

namespace fv::handlers {

std::string GetLanguage(const http::Request& r) {
  std::string lang = r.Query("lang");
  if (lang.empty()) lang = r.Query("language");
  if (lang.empty() || lang == "ru") return "ru-RU";
  if (lang == "en") return "en-US";
  return lang;
}

}  // namespace fv::handlers
