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
// document address nor document text is given ("specURL or specContent must be provided").
Result<std::string> RenderReferencePage(ReferenceOptions opts);

// ReferencePage is the page prepared once for options whose document address alone changes from one
// request to the next: the rest, the escaped document text of the configuration included, is
// rendered when it is prepared. It is read-only afterwards, so any number of threads may
// render from one value at once.
class ReferencePage {
 public:
  // Prepare renders everything but the document address; opts.SpecURL is ignored. It fails only if
  // the configuration cannot be split around the document address.
  static Result<ReferencePage> Prepare(ReferenceOptions opts);

  // Render gives exactly what RenderReferencePage gives for the prepared options with this
  // document address, and fails the same way.
  Result<std::string> Render(std::string_view address) const;

 private:
  ReferenceOptions opts_;  // for an empty document address, whose key the configuration leaves out
  std::string head_;       // the page up to the document address's JSON text, escaped
  std::string tail_;       // the page after it
};

}  // namespace fv::handlers
