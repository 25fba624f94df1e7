#include "pkg/handlers/docs/reference_page.h"

#include <tuple>

#include "pkg/json/json.h"

namespace fv::handlers {

namespace {

// The viewer's custom properties for its light and dark mode.
constexpr std::string_view kDefaultTheme = R"css(
/* basic theme */
.light-mode {
  --scalar-color-1: #1c1e21;
  --scalar-color-2: #4b4f56;
  --scalar-color-3: #8a8f98;
  --scalar-color-accent: #2a65d6;
  --scalar-background-1: #ffffff;
  --scalar-background-2: #f5f6f8;
  --scalar-background-3: #e9ebef;
  --scalar-background-accent: #2a65d61f;
  --scalar-border-color: #dcdfe4;
}
.dark-mode {
  --scalar-color-1: rgba(255, 255, 255, 0.9);
  --scalar-color-2: rgba(255, 255, 255, 0.62);
  --scalar-color-3: rgba(255, 255, 255, 0.44);
  --scalar-color-accent: #5b9bff;
  --scalar-background-1: #16181c;
  --scalar-background-2: #1e2126;
  --scalar-background-3: #2a2e35;
  --scalar-background-accent: #5b9bff1f;
  --scalar-border-color: #33373e;
}
/* sidebar */
.light-mode .sidebar {
  --scalar-sidebar-background-1: #f5f6f8;
  --scalar-sidebar-item-hover-color: currentColor;
  --scalar-sidebar-item-hover-background: #e9ebef;
  --scalar-sidebar-item-active-background: #2a65d61f;
  --scalar-sidebar-border-color: #dcdfe4;
  --scalar-sidebar-color-1: #1c1e21;
  --scalar-sidebar-color-2: #4b4f56;
  --scalar-sidebar-color-active: #2a65d6;
  --scalar-sidebar-search-background: #ffffff;
  --scalar-sidebar-search-border-color: #dcdfe4;
  --scalar-sidebar-search-color: #8a8f98;
}
.dark-mode .sidebar {
  --scalar-sidebar-background-1: #1e2126;
  --scalar-sidebar-item-hover-color: currentColor;
  --scalar-sidebar-item-hover-background: #2a2e35;
  --scalar-sidebar-item-active-background: #5b9bff1f;
  --scalar-sidebar-border-color: #33373e;
  --scalar-sidebar-color-1: rgba(255, 255, 255, 0.9);
  --scalar-sidebar-color-2: rgba(255, 255, 255, 0.62);
  --scalar-sidebar-color-active: #5b9bff;
  --scalar-sidebar-search-background: #16181c;
  --scalar-sidebar-search-border-color: #33373e;
  --scalar-sidebar-search-color: rgba(255, 255, 255, 0.44);
}
/* buttons */
.light-mode {
  --scalar-button-1: #1c1e21;
  --scalar-button-1-color: #ffffff;
  --scalar-button-1-hover: #3a3d42;
}
.dark-mode {
  --scalar-button-1: #f0f1f3;
  --scalar-button-1-color: #16181c;
  --scalar-button-1-hover: #d6d8dc;
}
/* status colours */
.light-mode {
  --scalar-color-green: #128a46;
  --scalar-color-red: #d4322c;
  --scalar-color-yellow: #b7870c;
  --scalar-color-blue: #2a65d6;
  --scalar-color-orange: #d9661a;
  --scalar-color-purple: #7a4bd1;
}
.dark-mode {
  --scalar-color-green: #3fbf78;
  --scalar-color-red: #f0655f;
  --scalar-color-yellow: #e8c04a;
  --scalar-color-blue: #5b9bff;
  --scalar-color-orange: #f29150;
  --scalar-color-purple: #a98bf0;
}
/* scrollbars */
.light-mode {
  --scalar-scrollbar-color: rgba(0, 0, 0, 0.18);
  --scalar-scrollbar-color-active: rgba(0, 0, 0, 0.36);
}
.dark-mode {
  --scalar-scrollbar-color: rgba(255, 255, 255, 0.24);
  --scalar-scrollbar-color-active: rgba(255, 255, 255, 0.48);
}
)css";

// The viewer reads its options from this object; the keys come in this order and each only
// when it is set.
struct viewerConfiguration {
  std::string cdn;
  std::string layout;
  std::string specUrl;
  std::string specContent;
  bool darkMode = false;
  std::string pageTitle;

  static constexpr auto Fields() {
    return std::tuple{json::F("cdn", &viewerConfiguration::cdn, json::kOmitEmpty),
                      json::F("layout", &viewerConfiguration::layout, json::kOmitEmpty),
                      json::F("specUrl", &viewerConfiguration::specUrl, json::kOmitEmpty),
                      json::F("specContent", &viewerConfiguration::specContent, json::kOmitEmpty),
                      json::F("darkMode", &viewerConfiguration::darkMode, json::kOmitEmpty),
                      json::F("pageTitle", &viewerConfiguration::pageTitle, json::kOmitEmpty)};
  }
};

// escapeAttribute makes text safe inside a double-quoted attribute value or element text.
std::string escapeAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// scriptText keeps the embedded document from ending its script element early: a "<" (only
// possible in a "</script" or "<!--") becomes the JSON escape \u003c, which reads back the
// same. The JSON writer already escapes "<", so a document from it passes unchanged.
std::string scriptText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> RenderReferencePage(ReferenceOptions opts) {
  if (opts.SpecURL.empty() && opts.SpecContent.empty()) {
    return Error("specURL or specContent must be provided");
  }
  if (opts.CDN.empty()) opts.CDN = std::string(kReferenceViewerCDN);
  if (opts.Layout.empty()) opts.Layout = std::string(kReferenceDefaultLayout);

  viewerConfiguration cfg{opts.CDN, opts.Layout, opts.SpecURL, opts.SpecContent, opts.DarkMode, opts.PageTitle};

  std::string page;
  page.reserve(opts.SpecContent.size() * 2 + kDefaultTheme.size() + 1024);
  page += "<!DOCTYPE html>\n<html>\n<head>\n";
  page += "<title>" + escapeAttribute(opts.PageTitle) + "</title>\n";
  page += "<meta charset=\"utf-8\" />\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n";
  page += "<style>";
  page += kDefaultTheme;
  page += "</style>\n";
  page += "</head>\n<body>\n";
  page += "<script id=\"api-reference\" type=\"application/json\" data-configuration=\"";
  page += escapeAttribute(json::Marshal(cfg));
  page += "\">";
  page += scriptText(opts.SpecContent);
  page += "</script>\n";
  page += "<script src=\"" + escapeAttribute(opts.CDN) + "\"></script>\n";
  page += "</body>\n</html>";
  return page;
}

}  // namespace fv::handlers
