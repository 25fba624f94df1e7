#pragma once

// The API-reference page: one HTML5 page that loads the Scalar API Reference viewer from a
// public CDN and hands it the OpenAPI document and its options.

#include <string>
#include <string_view>

#include "pkg/result/result.h"

namespace fv::handlers {

// kReferenceViewerCDN is the viewer script, pinned to one exact release: the page runs it
// unchecked in the reader's browser, so it must never follow a moving "latest".
inline constexpr std::string_view kReferenceViewerCDN =
    "https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.25.0/dist/browser/standalone.js";
// kReferenceDefaultLayout is the layout used when none is given.
inline constexpr std::string_view kReferenceDefaultLayout = "modern";

// ReferenceOptions are the renderer's options; an empty one is left out of the page's
// configuration, except CDN and Layout, which fall back to the defaults above.
struct ReferenceOptions {
  std::string CDN{};
  std::string Layout{};
  std::string SpecURL{};
  std::string SpecContent{};  // the document text, embedded as is
  bool DarkMode = false;
  std::string PageTitle{};
};

// RenderReferencePage builds the page from the options alone. It fails only when neither a
// spec URL nor spec content is given ("specURL or specContent must be provided").
Result<std::string> RenderReferencePage(ReferenceOptions opts);

}  // namespace fv::handlers
