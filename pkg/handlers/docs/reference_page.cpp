#include "pkg/handlers/docs/reference_page.h"

#include <tuple>

#include "pkg/json/json.h"
#include "pkg/url/url.h"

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
std::string escapeAttribute(std::string_view s) { return url::HTMLEscape(s, url::HTMLQuotes::kDoubleNamed); }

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

// withDefaults fills the options that fall back to a default.
ReferenceOptions withDefaults(ReferenceOptions opts) {
  if (opts.CDN.empty()) opts.CDN = std::string(kReferenceViewerCDN);
  if (opts.Layout.empty()) opts.Layout = std::string(kReferenceDefaultLayout);
  return opts;
}

viewerConfiguration configurationOf(const ReferenceOptions& opts) {
  return {opts.CDN, opts.Layout, opts.SpecURL, opts.SpecContent, opts.DarkMode, opts.PageTitle};
}

// pageFrame is the page around the value of its data-configuration attribute.
struct pageFrame {
  std::string before;
  std::string after;
};

pageFrame frameOf(const ReferenceOptions& opts) {
  pageFrame f;
  f.before.reserve(kDefaultTheme.size() + 512);
  f.before += "<!DOCTYPE html>\n<html>\n<head>\n";
  f.before += "<title>" + escapeAttribute(opts.PageTitle) + "</title>\n";
  f.before += "<meta charset=\"utf-8\" />\n";
  f.before += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n";
  f.before += "<style>";
  f.before += kDefaultTheme;
  f.before += "</style>\n";
  f.before += "</head>\n<body>\n";
  f.before += "<script id=\"api-reference\" type=\"application/json\" data-configuration=\"";
  f.after.reserve(opts.SpecContent.size() + 256);
  f.after += "\">";
  f.after += scriptText(opts.SpecContent);
  f.after += "</script>\n";
  f.after += "<script src=\"" + escapeAttribute(opts.CDN) + "\"></script>\n";
  f.after += "</body>\n</html>";
  return f;
}

// kAddressMarker stands in for the document address while the configuration is written once. Another
// option may hold the same text, but only the specUrl key is followed by it: a quote inside a
// JSON string is always escaped, so no string can hold a key with its value.
constexpr std::string_view kAddressMarker = "\x01specUrl\x01";
constexpr std::string_view kSpecURLKey = "\"specUrl\":";

}  // namespace

Result<std::string> RenderReferencePage(ReferenceOptions opts) {
  if (opts.SpecURL.empty() && opts.SpecContent.empty()) {
    return Error("specURL or specContent must be provided");
  }
  opts = withDefaults(std::move(opts));
  pageFrame frame = frameOf(opts);
  std::string configuration = escapeAttribute(json::Marshal(configurationOf(opts)));

  std::string page;
  page.reserve(frame.before.size() + configuration.size() + frame.after.size());
  page += frame.before;
  page += configuration;
  page += frame.after;
  return page;
}

Result<ReferencePage> ReferencePage::Prepare(ReferenceOptions opts) {
  ReferencePage p;
  p.opts_ = withDefaults(std::move(opts));
  p.opts_.SpecURL.clear();

  viewerConfiguration cfg = configurationOf(p.opts_);
  cfg.specUrl = std::string(kAddressMarker);
  std::string configuration = json::Marshal(cfg);
  std::string value = json::Marshal(cfg.specUrl);
  std::string needle = std::string(kSpecURLKey) + value;
  size_t at = configuration.find(needle);
  if (at == std::string::npos || configuration.rfind(needle) != at) {
    return Error("reference page: the document address has no single place in the configuration");
  }
  std::string_view text = configuration;
  size_t valueAt = at + kSpecURLKey.size();

  pageFrame frame = frameOf(p.opts_);
  p.head_ = frame.before + escapeAttribute(text.substr(0, valueAt));
  p.tail_ = escapeAttribute(text.substr(valueAt + value.size())) + frame.after;
  return p;
}

Result<std::string> ReferencePage::Render(std::string_view address) const {
  if (address.empty()) return RenderReferencePage(opts_);
  // The attribute escapes each byte on its own, so the URL's part can be escaped apart.
  std::string url;
  json::WriteString(url, address);
  url = escapeAttribute(url);

  std::string page;
  page.reserve(head_.size() + url.size() + tail_.size() + 1);  // + the line break a handler adds
  page += head_;
  page += url;
  page += tail_;
  return page;
}

}  // namespace fv::handlers
