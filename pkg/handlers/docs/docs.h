#pragma once

// The documentation routes: GET /openapi.json (the OpenAPI 3.0.0 document of the API,
// written by hand) and GET / (the API-reference page that shows it).

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/handlers/docs/reference_page.h"
#include "pkg/http/http.h"
#include "pkg/json/json.h"
#include "pkg/result/result.h"

namespace fv::handlers {

// Contact is info.contact of the document.
struct Contact {
  std::string Name;
  std::string URL;

  static constexpr std::string_view kName = "Contact";
  static constexpr auto Fields() { return std::tuple{json::F("name", &Contact::Name), json::F("url", &Contact::URL)}; }
};

// Info is the info object of the document.
struct Info {
  std::string Title;
  std::string Description;
  std::string Version;
  handlers::Contact Contact;

  static constexpr std::string_view kName = "Info";
  static constexpr auto Fields() {
    return std::tuple{json::F("title", &Info::Title), json::F("description", &Info::Description),
                      json::F("version", &Info::Version), json::F("contact", &Info::Contact)};
  }
};

// Server is one entry of the document's servers list.
struct Server {
  std::string URL;
  std::string Description;

  static constexpr std::string_view kName = "Server";
  static constexpr auto Fields() {
    return std::tuple{json::F("url", &Server::URL), json::F("description", &Server::Description)};
  }
};

// SecurityScheme is one entry of components.securitySchemes.
struct SecurityScheme {
  std::string Type;
  std::string Scheme;
  std::string BearerFormat;

  static constexpr std::string_view kName = "SecurityScheme";
  static constexpr auto Fields() {
    return std::tuple{json::F("type", &SecurityScheme::Type),
                      json::F("scheme", &SecurityScheme::Scheme, json::kOmitEmpty),
                      json::F("bearerFormat", &SecurityScheme::BearerFormat, json::kOmitEmpty)};
  }
};

// Components holds the security schemes and the named schemas (free-form JSON).
struct Components {
  std::map<std::string, SecurityScheme> SecuritySchemes;
  json::Object Schemas;

  static constexpr std::string_view kName = "Components";
  static constexpr auto Fields() {
    return std::tuple{json::F("securitySchemes", &Components::SecuritySchemes),
                      json::F("schemas", &Components::Schemas)};
  }
};

// OpenAPISpec is the whole document; the path items are free-form JSON, written with their
// keys sorted.
struct OpenAPISpec {
  std::string OpenAPI;
  handlers::Info Info;
  std::vector<handlers::Server> Servers;
  json::Object Paths;
  handlers::Components Components;

  static constexpr std::string_view kName = "OpenAPISpec";
  static constexpr auto Fields() {
    return std::tuple{json::F("openapi", &OpenAPISpec::OpenAPI), json::F("info", &OpenAPISpec::Info),
                      json::F("servers", &OpenAPISpec::Servers), json::F("paths", &OpenAPISpec::Paths),
                      json::F("components", &OpenAPISpec::Components)};
  }
};

// getOpenAPISpecWithURL builds a new copy of the document (45 paths, 19 schemas) whose only
// server has the url baseURL. It cannot fail and keeps nothing.
OpenAPISpec getOpenAPISpecWithURL(const std::string& baseURL);

// determineBaseURL gives the public base address ("https://host[:port]") under which the
// request reached the server, from its Host and its Forwarded / X-Forwarded-* headers.
// overTLS tells whether the connection itself was TLS; this server speaks plain HTTP only
// (TLS ends at the proxy in front of it), so requests it serves pass false. It cannot fail.
std::string determineBaseURL(const http::Request& r, bool overTLS = false);

// DocsHandler serves the two documentation routes. The document never changes, so it is
// written once, when the handler is built, and the page is prepared around it; requests only
// read them, and any number may run at once.
class DocsHandler {
 public:
  DocsHandler();

  // ServeDocs answers GET / with the API-reference page (the document embedded, its
  // address from determineBaseURL); a renderer failure answers a plain-text 500.
  void ServeDocs(http::ResponseWriter& w, http::Request& r);
  // GetOpenAPISpec answers GET /openapi.json with the document, the same bytes on every
  // request; it reads nothing of the request.
  void GetOpenAPISpec(http::ResponseWriter& w, http::Request& r);

 private:
  std::string document_;        // the body of GET /openapi.json
  Result<ReferencePage> page_;  // the page of GET / but for its document address
};

}  // namespace fv::handlers
