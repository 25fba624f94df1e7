/*
 * Checks the HTML page that shows the API document in a browser viewer, in two ways of producing
 * it. RenderReferencePage does everything in one call, and its tests pin the configuration
 * attribute, the order of the page parts and the escaping. ReferencePage splits the work: Prepare
 * takes the options once, and Render then fills in the document address for each call. The
 * one-call version serves as the reference, so both must give the same bytes for the same options.
 */
#include "pkg/handlers/docs/reference_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fv::handlers {
namespace {

// Returns the attribute value still escaped. It can stop at the next plain quote because quotes
// inside the value are written as &quot;. The "<missing>" result cannot equal a wanted value,
// since those start with a brace.
std::string configAttribute(const std::string& page) {
  const std::string open = "data-configuration=\"";
  auto at = page.find(open);
  if (at == std::string::npos) return "<missing>";
  at += open.size();
  return page.substr(at, page.find('"', at) - at);
}

// Either source is enough by itself; only the lack of both is an error. Dark mode and a title do
// not count as something to show.
TEST(RenderReferencePage, NeedsASpecURLOrContent) {
  auto none = RenderReferencePage({.DarkMode = true, .PageTitle = "T"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "specURL or specContent must be provided");
  EXPECT_TRUE(RenderReferencePage({.SpecURL = "/openapi.json"}));
  EXPECT_TRUE(RenderReferencePage({.SpecContent = "{}"}));
}

// Compares the whole attribute, so an option left unset must leave its key out, as darkMode and
// pageTitle are in the first row, and the keys must keep one fixed order.
TEST(RenderReferencePage, ConfigurationKeysInOrderAndOnlyWhenSet) {
  struct Case {
    const char* name;
    ReferenceOptions opts;
    std::string want;  // the attribute value
  };
  const std::string cdn = "&quot;cdn&quot;:&quot;" + std::string(kReferenceViewerCDN) + "&quot;";
  // Values are escaped twice, first for JSON and then for HTML. A quote inside the content becomes
  // a backslash and a quote, then a backslash and &quot;, and a line end becomes \n. Designated
  // initializers must follow the declaration order of the fields, which is why CDN and Layout come
  // first.
  const std::vector<Case> cases = {
      {"defaults fill cdn and layout",
       {.SpecURL = "http://h/openapi.json"},
       "{" + cdn + ",&quot;layout&quot;:&quot;modern&quot;,&quot;specUrl&quot;:&quot;http://h/openapi.json&quot;}"},
      {"all options, in order",
       {.SpecURL = "u", .SpecContent = "{\"a\":1}\n", .DarkMode = true, .PageTitle = "Title"},
       "{" + cdn +
           ",&quot;layout&quot;:&quot;modern&quot;,&quot;specUrl&quot;:&quot;u&quot;,&quot;specContent&quot;:&quot;"
           "{\\&quot;a\\&quot;:1}\\n&quot;,&quot;darkMode&quot;:true,&quot;pageTitle&quot;:&quot;Title&quot;}"},
      {"given cdn and layout are kept",
       {.CDN = "https://cdn.test/v.js", .Layout = "classic", .SpecContent = "x"},
       "{&quot;cdn&quot;:&quot;https://cdn.test/v.js&quot;,&quot;layout&quot;:&quot;classic&quot;,"
       "&quot;specContent&quot;:&quot;x&quot;}"},
  };
  for (const auto& c : cases) {
    auto page = RenderReferencePage(c.opts);
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(configAttribute(*page), c.want) << c.name;
  }
}

TEST(RenderReferencePage, PageParts) {
  auto page = RenderReferencePage({.SpecURL = "http://h/openapi.json",
                                   .SpecContent = "{\"openapi\":\"3.0.0\"}\n",
                                   .DarkMode = true,
                                   .PageTitle = "Fenvale API Documentation"});
  ASSERT_TRUE(page);
  const std::string& p = *page;
  EXPECT_TRUE(p.starts_with("<!DOCTYPE html>\n<html>\n<head>\n"));
  // The page ends right after the closing tag, with no line end behind it.
  EXPECT_TRUE(p.ends_with("</body>\n</html>"));
  // Head: title, charset, viewport, then the theme; body: the two script elements in order.
  std::vector<std::string> parts = {
      "<head>",
      "<title>Fenvale API Documentation</title>",
      "<meta charset=\"utf-8\" />",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
      "<style>",
      ".light-mode {",
      "--scalar-color-accent:",
      ".dark-mode {",
      "--scalar-sidebar-background-1:",
      "--scalar-button-1:",
      "--scalar-color-green:",
      "--scalar-scrollbar-color:",
      "</style>",
      "</head>",
      "<body>",
      "<script id=\"api-reference\" type=\"application/json\" data-configuration=\"",
      "\">{\"openapi\":\"3.0.0\"}\n</script>",
      "<script src=\"" + std::string(kReferenceViewerCDN) + "\"></script>",
      "</body>",
  };
  // Each search starts after the previous hit, so the parts must appear in this order. When one is
  // missing, last stays where it was and the remaining parts are still checked; adding a size to
  // npos would wrap around.
  size_t last = 0;
  for (const auto& part : parts) {
    auto at = p.find(part, last);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << part;
    if (at != std::string::npos) last = at + part.size();
  }
}

TEST(RenderReferencePage, ViewerIsPinnedToOneRelease) {
  std::string_view cdn = kReferenceViewerCDN;
  EXPECT_TRUE(cdn.starts_with("https://"));
  auto at = cdn.find("@scalar/api-reference@");
  ASSERT_NE(at, std::string_view::npos);
  // 22 is the length of "@scalar/api-reference@", so the version starts right behind it and runs
  // up to the next slash.
  std::string_view version = cdn.substr(at + 22, cdn.find('/', at + 22) - at - 22);
  // An exact major.minor.patch, no range or tag.
  int dots = 0;
  // Accepts digits and dots only, so a tag such as "latest" or a range sign such as ^ fails.
  // Together with two dots this describes a form like 1.2.3.
  for (char c : version) {
    if (c == '.') {
      ++dots;
    } else {
      EXPECT_TRUE(c >= '0' && c <= '9') << version;
    }
  }
  EXPECT_EQ(dots, 2) << version;
}

// Puts quotes, tags and closing tags into the options and checks that none of them appears in the
// page as working markup.
TEST(RenderReferencePage, MarkupInOptionsStaysInert) {
  auto page = RenderReferencePage({.SpecURL = "http://x\"><img src=x onerror=alert(1)>/openapi.json",
                                   .SpecContent = "{\"k\":\"</script><script>alert(2)</script>\"}",
                                   .PageTitle = "</title><script>alert(3)</script>"});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find("<img"), std::string::npos);
  EXPECT_EQ(page->find("</script><script>alert"), std::string::npos);
  EXPECT_EQ(page->find("</title><script>"), std::string::npos);
  EXPECT_NE(page->find("\">{\"k\":\"\\u003c/script>\\u003cscript>alert(2)\\u003c/script>\"}</script>"),
            std::string::npos)
      << *page;
}

// Runs each row through both ways of rendering and compares the pages in full. A new option or
// escaping rule therefore has to give the same result in both.
TEST(ReferencePage, RendersWhatTheWholeRendererGives) {
  struct Case {
    const char* name;
    ReferenceOptions opts;  // SpecURL is what Render is given
  };
  // Several rows contain the text \x01specUrl\x01 in the content, title, cdn or layout. It has to
  // come out as in the one-call page and must not be replaced by the address. A hex escape takes
  // in every hex digit that follows, so these strings rely on s not being one.
  const std::vector<Case> cases = {
      {"the page of GET /",
       {.SpecURL = "http://h:3000/openapi.json",
        .SpecContent = "{\"openapi\":\"3.0.0\",\"t\":\"\xD0\x94\"}\n",
        .DarkMode = true,
        .PageTitle = "Fenvale API Documentation"}},
      {"no document address leaves its key out", {.SpecContent = "{}", .DarkMode = true, .PageTitle = "T"}},
      {"no content", {.SpecURL = "https://a.example/openapi.json"}},
      {"given cdn and layout, dark mode off",
       {.CDN = "https://cdn.test/v.js", .Layout = "classic", .SpecURL = "u", .SpecContent = "x"}},
      {"markup in every option",
       {.CDN = "https://c\"<>&/v.js",
        .SpecURL = "http://x\"><img src=x onerror=alert(1)>&/openapi.json",
        .SpecContent = "{\"k\":\"</script><script>alert(2)</script>&amp;\"}",
        .PageTitle = "</title><script>alert(3)</script>"}},
      {"content that spells the document address's key and stand-in",
       {.SpecURL = "http://h/openapi.json",
        .SpecContent = "{\"specUrl\":\"\x01specUrl\x01\",\"\\u0001specUrl\\u0001\":1}",
        .PageTitle = "\x01specUrl\x01"}},
      {"another option holds the stand-in text", {.CDN = "\x01specUrl\x01", .Layout = "\x01specUrl\x01", .SpecURL = "v"}},
      {"document address that is not UTF-8, with control bytes", {.SpecURL = "http://h\xff\x01\n/openapi.json", .SpecContent = "{}"}},
  };
  for (const auto& c : cases) {
    ReferenceOptions prepared = c.opts;
    // Prepare gets a different address from the one given to Render. If it leaked into the
    // prepared page, the comparison below would fail.
    prepared.SpecURL = "http://ignored.example/openapi.json";
    auto page = ReferencePage::Prepare(prepared);
    ASSERT_TRUE(page) << c.name << ": " << page.error().message();
    auto want = RenderReferencePage(c.opts);
    ASSERT_TRUE(want) << c.name;
    // Twice from one prepared page: rendering leaves it as it was.
    for (int i = 0; i < 2; ++i) {
      auto got = page->Render(c.opts.SpecURL);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *want) << c.name;
    }
    // Repeats the row with no address, on the page already rendered twice, so nothing from those
    // calls may remain in it.
    ReferenceOptions noURL = c.opts;
    noURL.SpecURL.clear();
    auto gotNoURL = page->Render("");
    auto wantNoURL = RenderReferencePage(noURL);
    // Rows without content have nothing left to show once the address is cleared, and both ways
    // must then fail. The pages are compared only when there is one.
    ASSERT_EQ(gotNoURL.has_value(), wantNoURL.has_value()) << c.name;
    if (wantNoURL) {
      EXPECT_EQ(*gotNoURL, *wantNoURL) << c.name;
    }
  }
}

// Prepare accepts options with neither source, because the address arrives only with Render. The
// error therefore comes from Render, with the same message as the one-call version, and the same
// prepared page still works once an address is given.
TEST(ReferencePage, WithoutContentNeedsADocumentAddress) {
  auto page = ReferencePage::Prepare({.DarkMode = true, .PageTitle = "T"});
  ASSERT_TRUE(page);
  auto none = page->Render("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "specURL or specContent must be provided");
  EXPECT_TRUE(page->Render("/openapi.json"));
}

}  // namespace
}  // namespace fv::handlers
