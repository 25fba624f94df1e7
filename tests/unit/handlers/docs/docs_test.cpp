/*
 * Checks the API documentation handler: how the public base URL is worked out from Host, TLS and
 * forwarding headers, the OpenAPI document it serves, and the HTML page that embeds that document.
 * The base URL goes into the page's specUrl but not into the document, so the document stays the
 * same for each request while the page varies. The last tests compare served answers with ones
 * built from scratch, first in sequence and then from several threads, to show that nothing leaks
 * from one request into another.
 */
#include "pkg/handlers/docs/docs.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/handlers/docs/reference_page.h"
#include "pkg/json/json.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

// ---------------------------------------------------------------------------------------
// determineBaseURL

struct BaseURLCase {
  const char* name;
  std::string host;
  // A list of pairs and not a map, so headers are added in the written order and a name could
  // appear twice.
  std::vector<std::pair<std::string, std::string>> headers;
  // Tells whether the connection itself uses TLS. It decides the scheme only when no header names
  // one.
  bool overTLS;
  std::string want;
};

TEST(DetermineBaseURL, FollowsHostTLSAndForwardingHeaders) {
  // Forwarded is split at semicolons and each piece at its first equals sign. So "proto=https,
  // proto=http;host=a, host=b" gives the scheme "https, proto=http" and the host "a, host=b",
  // joined by "://". A port is added unless it is the scheme's default or the host already
  // contains a colon, as "h:3000" and "[::1]" do. The default is matched as exact text, so " 443"
  // with its blank is still added.
  const std::vector<BaseURLCase> cases = {
      {"plain request keeps the Host with its port", "127.0.0.1:3000", {}, false, "http://127.0.0.1:3000"},
      {"TLS without headers is https", "api.example.org", {}, true, "https://api.example.org"},
      {"Forwarded key and proto value in any case",
       "internal:3000",
       {{"Forwarded", "PROTO=HTTPS;Host=docs.example.org"}},
       false,
       "https://docs.example.org"},
      {"quoted Forwarded host loses its quotes",
       "internal",
       {{"Forwarded", R"(host="quoted.example.org";proto=https)"}},
       false,
       "https://quoted.example.org"},
      {"first non-empty proto wins", "h", {{"Forwarded", "proto=https;proto=http"}}, false, "https://h"},
      {"empty proto piece does not block a later one", "h", {{"Forwarded", "proto=;proto=https"}}, false, "https://h"},
      {"last non-empty host wins",
       "h",
       {{"Forwarded", "host=a.example;host=b.example;host="}},
       false,
       "http://b.example"},
      {"empty host value keeps the Host", "orig:8080", {{"Forwarded", "host=\"\""}}, false, "http://orig:8080"},
      {"pieces are not split at commas",
       "h",
       {{"Forwarded", "proto=https, proto=http;host=a, host=b"}},
       false,
       "https, proto=http://a, host=b"},
      {"pieces without = and unknown keys are skipped",
       "h",
       {{"Forwarded", "junk; for=1.2.3.4 ;by=x;  proto = https "}},
       false,
       "https://h"},
      {"Forwarded proto beats X-Forwarded-Proto",
       "h",
       {{"Forwarded", "proto=https"}, {"X-Forwarded-Proto", "http"}},
       false,
       "https://h"},
      {"X-Forwarded-Proto: first entry, trimmed, lower-cased",
       "h",
       {{"X-Forwarded-Proto", " HTTPS , http"}},
       false,
       "https://h"},
      {"X-Forwarded-Proto blank first entry falls back to the connection",
       "h",
       {{"X-Forwarded-Proto", " ,https"}},
       true,
       "https://h"},
      {"X-Forwarded-Host beats Forwarded host",
       "h",
       {{"Forwarded", "host=fwd.example"}, {"X-Forwarded-Host", "xfh.example"}},
       false,
       "http://xfh.example"},
      {"X-Forwarded-Host: only the first of a list",
       "h",
       {{"X-Forwarded-Host", " one.example , two.example"}},
       false,
       "http://one.example"},
      {"X-Forwarded-Host with a blank first entry empties the host",
       "h",
       {{"X-Forwarded-Host", " , two.example"}},
       false,
       "http://"},
      {"blank X-Forwarded-Host still takes a port",
       "h",
       {{"X-Forwarded-Host", ","}, {"X-Forwarded-Port", "8443"}},
       false,
       "http://:8443"},
      {"https on 443 adds no port",
       "h",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Port", "443"}},
       false,
       "https://h"},
      {"http on 80 adds no port", "h", {{"X-Forwarded-Port", "80"}}, false, "http://h"},
      {"https on 80 adds the port",
       "h",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Port", "80"}},
       false,
       "https://h:80"},
      {"other port is added", "h", {{"X-Forwarded-Port", "8080"}}, false, "http://h:8080"},
      {"host with a port gets none", "h:3000", {{"X-Forwarded-Port", "8080"}}, false, "http://h:3000"},
      {"IPv6 literal gets no port", "[::1]", {{"X-Forwarded-Port", "8080"}}, false, "http://[::1]"},
      {"port taken as given, not trimmed", "h", {{"X-Forwarded-Port", " 443"}}, true, "https://h: 443"},
  };
  for (const auto& c : cases) {
    auto r = testing::MakeRequest("GET", "/");
    r.host = c.host;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    EXPECT_EQ(determineBaseURL(r, c.overTLS), c.want) << c.name;
  }
}

TEST(DetermineBaseURL, ReadsOnlyTheFirstValueOfEachHeader) {
  auto r = testing::MakeRequest("GET", "/");
  r.host = "h";
  r.header.Add("Forwarded", "host=first.example");
  r.header.Add("Forwarded", "host=second.example;proto=https");
  r.header.Add("X-Forwarded-Port", "9000");
  r.header.Add("X-Forwarded-Port", "9001");
  // Reading the second values as well would have given https and second.example. The port comes
  // from the first value too, so 9000 and not 9001.
  EXPECT_EQ(determineBaseURL(r), "http://first.example:9000");
}

TEST(DetermineBaseURL, TrimsUnicodeSpaceAndLowerCasesNonASCII) {
  auto r = testing::MakeRequest("GET", "/");
  r.host = "h";
  // U+00A0 around the piece, a Cyrillic capital in the proto value.
  r.header.Add("Forwarded", "\xC2\xA0proto=HTTP\xD0\x96\xC2\xA0");
  // The bytes D0 96 are the capital letter and D0 B6 its small form, so lower-casing works on
  // characters beyond ASCII. The scheme is not limited to http and https; what the header says is
  // passed through.
  EXPECT_EQ(determineBaseURL(r), "http\xD0\xB6://h");
}

// ---------------------------------------------------------------------------------------
// GetOpenAPISpec

TEST(GetOpenAPISpec, AnswersTheDocumentWithItsHeaders) {
  DocsHandler h;
  testing::ResponseRecorder rec;
  rec.header.Set("Content-Type", "text/plain");  // replaced, not added to
  auto r = testing::MakeRequest("GET", "/openapi.json");
  h.GetOpenAPISpec(rec, r);

  EXPECT_EQ(rec.status, 200);
  // Comparing the whole list of values, and not just Get, also catches a second Content-Type
  // beside the first.
  EXPECT_EQ(rec.header.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(rec.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(rec.header.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(rec.header.Get("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, Accept, Origin, X-Requested-With");
  EXPECT_FALSE(rec.header.Has("Cache-Control"));
  // The server URL in the document is the relative "/", and one newline follows the JSON.
  EXPECT_EQ(rec.body, json::Marshal(getOpenAPISpecWithURL("/")) + "\n");
  // Checks on raw text pin the order of the keys, which a comparison of parsed JSON would not
  // notice.
  EXPECT_TRUE(rec.body.starts_with(R"({"openapi":"3.0.0","info":{"title":"Fenvale API","description":")"));
  EXPECT_NE(rec.body.find(R"("servers":[{"url":"/","description":"Production server"}],"paths":{)"), std::string::npos);
  EXPECT_NE(rec.body.find(R"("components":{"securitySchemes":{"bearerAuth":{"type":"http","scheme":"bearer",)"
                          R"("bearerFormat":"JWT"}},"schemas":{"APIResponse":)"),
            std::string::npos);
}

TEST(GetOpenAPISpec, SameBytesWhateverTheRequest) {
  DocsHandler h;
  testing::ResponseRecorder a, b;
  auto plain = testing::MakeRequest("GET", "/openapi.json");
  plain.host = "127.0.0.1:3000";
  auto proxied = testing::MakeRequest("GET", "/openapi.json?x=1");
  proxied.host = "other";
  // These headers would change the result of determineBaseURL, so equal bodies show that the
  // document does not use it.
  proxied.header.Add("Forwarded", "proto=https;host=docs.example.org");
  proxied.header.Add("X-Forwarded-Port", "8443");
  h.GetOpenAPISpec(a, plain);
  h.GetOpenAPISpec(b, proxied);
  EXPECT_EQ(a.body, b.body);
  // Two separate builds must serialise to equal bytes. The tests further down rely on this when
  // they compare served answers with fresh ones.
  EXPECT_EQ(json::Marshal(getOpenAPISpecWithURL("/")), json::Marshal(getOpenAPISpecWithURL("/")));
}

TEST(GetOpenAPISpecWithURL, PutsTheArgumentInTheOnlyServer) {
  auto spec = getOpenAPISpecWithURL("https://api.example.org");
  ASSERT_EQ(spec.Servers.size(), 1u);
  EXPECT_EQ(spec.Servers[0].URL, "https://api.example.org");
  EXPECT_EQ(spec.Servers[0].Description, "Production server");
}

// ---------------------------------------------------------------------------------------
// ServeDocs

// attribute gives the value of name="..." in the first tag that starts with tagStart.
std::string attribute(const std::string& page, const std::string& tagStart, const std::string& name) {
  auto tag = page.find(tagStart);
  // The markers come back as ordinary text, so a failed comparison prints what was missing.
  if (tag == std::string::npos) return "<missing tag>";
  // The leading blank keeps "src" from matching the end of a longer name such as "data-src". The
  // search starts at the tag but is not stopped at its end, so a missing attribute could be found
  // in a later tag.
  auto at = page.find(" " + name + "=\"", tag);
  if (at == std::string::npos) return "<missing attribute>";
  // Skips the blank, the equals sign and the opening quote: for "src" that is 3 + 3 = 6
  // characters. The value then runs to the next raw quote, which requires quotes inside it to be
  // escaped.
  at += name.size() + 3;
  return page.substr(at, page.find('"', at) - at);
}

// Undoes just the quote entity and leaves other entities as they are. The loop ends because each
// replacement removes one match and creates none.
std::string unescapeQuot(std::string s) {
  for (size_t p; (p = s.find("&quot;")) != std::string::npos;) s.replace(p, 6, "\"");
  return s;
}

// Mirrors the page's configuration object, so the tests can read values back through the JSON
// parser and not only search the text.
struct ViewerConfig {
  std::string cdn, layout, specUrl, specContent, pageTitle;
  bool darkMode = false;
  static constexpr auto Fields() {
    return std::tuple{json::F("cdn", &ViewerConfig::cdn),           json::F("layout", &ViewerConfig::layout),
                      json::F("specUrl", &ViewerConfig::specUrl),   json::F("specContent", &ViewerConfig::specContent),
                      json::F("darkMode", &ViewerConfig::darkMode), json::F("pageTitle", &ViewerConfig::pageTitle)};
  }
};

TEST(ServeDocs, EmbedsTheDocumentTwiceAndTheSpecURLFromTheHeaders) {
  DocsHandler h;
  testing::ResponseRecorder spec, rec;
  auto sr = testing::MakeRequest("GET", "/openapi.json");
  h.GetOpenAPISpec(spec, sr);

  auto r = testing::MakeRequest("GET", "/");
  // Nothing of this host may reach the page's URL: scheme, host and port each have their own
  // header below. 8443 is not the default for https, so it is appended.
  r.host = "internal:3000";
  r.header.Add("X-Forwarded-Proto", "https");
  r.header.Add("X-Forwarded-Host", "docs.example.org");
  r.header.Add("X-Forwarded-Port", "8443");
  h.ServeDocs(rec, r);

  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.header.Get("Access-Control-Allow-Origin"), "*");
  ASSERT_TRUE(rec.body.ends_with("</html>\n")) << rec.body.substr(rec.body.size() - 40);

  // The script element's text is the document.
  const std::string open = "<script id=\"api-reference\" type=\"application/json\" data-configuration=\"";
  auto el = rec.body.find(open);
  ASSERT_NE(el, std::string::npos);
  // The attribute's value holds no raw quote, so the first quote followed by a closing bracket
  // ends the opening tag. Adding 2 steps over those two characters to the element's text.
  auto textStart = rec.body.find("\">", el + open.size()) + 2;
  auto textEnd = rec.body.find("</script>", textStart);
  EXPECT_EQ(rec.body.substr(textStart, textEnd - textStart), spec.body);

  // The configuration carries the same text, the document URL and the options, in order.
  std::string raw = attribute(rec.body, "<script id=\"api-reference\"", "data-configuration");
  EXPECT_EQ(raw.find('"'), std::string::npos) << "quotes must be &quot; inside the attribute";
  std::string cfgText = unescapeQuot(raw);
  EXPECT_TRUE(cfgText.starts_with(R"({"cdn":"https://cdn.jsdelivr.net/npm/@scalar/api-reference@)"))
      << cfgText.substr(0, 120);
  auto order = {
      R"("cdn":)",           R"(,"layout":"modern",)", R"(,"specUrl":"https://docs.example.org:8443/openapi.json",)",
      R"(,"specContent":")", R"(,"darkMode":true,)",   R"(,"pageTitle":"Fenvale API Documentation"})"};
  // Each part is searched for from where the previous one was found, so parts in the wrong order
  // fail. A missing part leaves the position alone, and the remaining parts are still checked.
  size_t last = 0;
  for (const char* part : order) {
    auto at = cfgText.find(part, last);
    EXPECT_NE(at, std::string::npos) << part;
    if (at != std::string::npos) last = at;
  }
  ViewerConfig cfg;
  ASSERT_TRUE(json::Unmarshal(cfgText, cfg));
  // The document is JSON inside a JSON string inside an HTML attribute. Undoing both layers must
  // give back the served bytes, final newline included.
  EXPECT_EQ(cfg.specContent, spec.body);
  EXPECT_EQ(cfg.specUrl, "https://docs.example.org:8443/openapi.json");

  // The viewer script is pinned to one release.
  std::string src = attribute(rec.body, "<script src=", "src");
  EXPECT_EQ(src, cfg.cdn);
  EXPECT_EQ(src.find("latest"), std::string::npos);
  EXPECT_NE(src.find("@scalar/api-reference@1."), std::string::npos);
}

TEST(ServeDocs, HostileHeadersCannotBreakOutOfThePage) {
  DocsHandler h;
  testing::ResponseRecorder rec;
  auto r = testing::MakeRequest("GET", "/");
  r.host = "h";
  // The value holds the characters that matter to HTML: a quote and bracket that would close the
  // attribute and its tag, a script element, an ampersand and a single quote.
  r.header.Add("X-Forwarded-Host", R"(evil"><script>alert(1)</script>&x=')");
  h.ServeDocs(rec, r);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(rec.body.find("evil\""), std::string::npos);
  // Exactly the two script elements of the page.
  size_t n = 0;
  // Moving p one past the match keeps find from returning the same element forever.
  for (size_t p = 0; (p = rec.body.find("<script", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u);
  std::string cfgText = unescapeQuot(attribute(rec.body, "<script id=\"api-reference\"", "data-configuration"));
  ViewerConfig cfg;
  ASSERT_TRUE(json::Unmarshal(cfgText, cfg)) << cfgText.substr(0, 200);
  // Escaping must not lose anything: the header's text reads back unchanged. Only the quote entity
  // was undone before parsing, so the angle brackets must have travelled as JSON escapes.
  EXPECT_EQ(cfg.specUrl, R"(http://evil"><script>alert(1)</script>&x='/openapi.json)");
}

// ---------------------------------------------------------------------------------------
// Written once, served many times

// freshDocument and freshPage build an answer from nothing, as if no part were kept.
std::string freshDocument() { return json::Marshal(getOpenAPISpecWithURL("/")) + "\n"; }

// Follows the same steps as ServeDocs, with the trailing newline added at the end.
std::string freshPage(const http::Request& r) {
  auto page = RenderReferencePage({.SpecURL = determineBaseURL(r) + "/openapi.json",
                                   .SpecContent = freshDocument(),
                                   .DarkMode = true,
                                   .PageTitle = "Fenvale API Documentation"});
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. On
  // failure the empty result makes the caller's comparison fail as well.
  EXPECT_TRUE(page);
  return page ? *page + "\n" : std::string();
}

struct RequestForm {
  const char* name;
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The list is built once, on first use, and lives until the program ends, so the reference can be
// shared between tests and threads.
const std::vector<RequestForm>& requestForms() {
  static const std::vector<RequestForm> forms = {
      {"plain Host", "127.0.0.1:3000", {}},
      {"forwarded headers",
       "internal:3000",
       {{"Forwarded", "host=docs.example.org;proto=http"}, {"X-Forwarded-Port", "8080"}}},
      {"TLS at the proxy", "internal", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "api.example.org"},
                                        {"X-Forwarded-Port", "443"}}},
      {"Forwarded proto https, other port", "h", {{"Forwarded", "proto=HTTPS"}, {"X-Forwarded-Port", "8443"}}},
      {"blank forwarded host", "h", {{"X-Forwarded-Host", " ,x"}}},
      {"markup and quotes in the host", "h", {{"X-Forwarded-Host", R"(a"b<c>&d'e)"}}},
      {"bytes that are not UTF-8", "h\xff\xfe", {}},
      {"Cyrillic host", "\xD0\xB4\xD0\xBE\xD0\xBA\xD1\x81.\xD1\x80\xD1\x84", {}},
  };
  return forms;
}

http::Request formRequest(const RequestForm& f, const std::string& target) {
  auto r = testing::MakeRequest("GET", target);
  r.host = f.host;
  for (const auto& [k, v] : f.headers) r.header.Add(k, v);
  return r;
}

TEST(DocsHandler, KeptAnswersEqualFreshOnesForEveryRequestForm) {
  // One handler serves both rounds; a new one for each request would have nothing kept to compare.
  DocsHandler h;
  const std::string document = freshDocument();
  // Twice round, so that what one request left behind would show in a later one.
  for (int round = 0; round < 2; ++round) {
    for (const auto& f : requestForms()) {
      auto pr = formRequest(f, "/");
      testing::ResponseRecorder page;
      h.ServeDocs(page, pr);
      EXPECT_EQ(page.status, 200) << f.name;
      EXPECT_EQ(page.body, freshPage(pr)) << f.name;

      auto dr = formRequest(f, "/openapi.json");
      testing::ResponseRecorder doc;
      h.GetOpenAPISpec(doc, dr);
      EXPECT_EQ(doc.body, document) << f.name;
    }
  }
}

TEST(DocsHandler, ServesManyRequestsAtOnce) {
  DocsHandler h;
  const auto& forms = requestForms();
  // The expected pages are built before any thread starts, so the threads share them for reading
  // only.
  std::vector<std::string> want;
  for (const auto& f : forms) {
    auto r = formRequest(f, "/");
    want.push_back(freshPage(r));
  }
  const std::string document = freshDocument();
  // One counter for each thread. Separate elements of a vector of int may be written at the same
  // time without a lock, which would not hold for a vector of bool.
  std::vector<int> wrong(forms.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < forms.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and has to outlive them.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = formRequest(forms[t], "/");
        testing::ResponseRecorder page, doc;
        h.ServeDocs(page, r);
        h.GetOpenAPISpec(doc, r);
        // Mismatches are only counted here and reported from the main thread, which also keeps the
        // output to one line for each form.
        if (page.body != want[t] || doc.body != document) ++wrong[t];
      }
    });
  }
  // The join must come before the counters are read, and before the vector goes away: destroying a
  // thread that is still joinable ends the program.
  for (auto& t : threads) t.join();
  for (size_t t = 0; t < forms.size(); ++t) EXPECT_EQ(wrong[t], 0) << forms[t].name;
}

}  // namespace
}  // namespace fv::handlers
