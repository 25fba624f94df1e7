/*
 * Assembles the OpenAPI document from fixed metadata plus the path items and named schemas that
 * two openapi functions build, and returns it by value, so each caller owns its copy.
 */
#include "pkg/handlers/docs/docs.h"
#include "pkg/handlers/docs/openapi_build.h"

namespace fv::handlers {

OpenAPISpec getOpenAPISpecWithURL(const std::string& baseURL) {
  OpenAPISpec spec;
  spec.OpenAPI = "3.0.0";
  spec.Info = Info{
      .Title = "Fenvale API",
      .Description = "Современный API для поиска фильмов и сериалов с интеграцией TMDB и поддержкой авторизации",
      .Version = "2.0.0",
      .Contact = handlers::Contact{.Name = "API Support", .URL = "https://github.com/fenvale/fenvale-api"},
  };
  spec.Servers = {Server{.URL = baseURL, .Description = "Production server"}};
  spec.Paths = openapi::openAPIPaths();
  // The key must stay "bearerAuth", because operation() writes that name into the security list of
  // each operation that sets bearerAuth.
  spec.Components.SecuritySchemes = {
      {"bearerAuth", SecurityScheme{.Type = "http", .Scheme = "bearer", .BearerFormat = "JWT"}}};
  spec.Components.Schemas = openapi::openAPISchemas();
  return spec;
}

}  // namespace fv::handlers
