#pragma once

// A small OAuth 2.0 client (authorization-code flow, RFC 6749) over pkg/httpclient: the
// consent address, the code exchange at the token endpoint with the client credentials in
// the form body, and the bearer header for requests made with the token.

#include <string>
#include <utility>
#include <vector>

#include "pkg/async/async.h"
#include "pkg/httpclient/client.h"
#include "pkg/result/result.h"

namespace fv::services {

struct OAuthEndpoint {
  std::string AuthURL;
  std::string TokenURL;
};

// OAuthToken is the token endpoint's answer.
struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
};

struct OAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  OAuthEndpoint Endpoint;

  // AuthCodeURL gives the consent address: the authorization endpoint with response_type
  // "code", client_id, redirect_uri (when set), scope (blank-separated, when any), state
  // (when set) and the extra parameters, form-encoded with the keys sorted.
  std::string AuthCodeURL(const std::string& state,
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

  // Exchange trades an authorization code for a token with a form-encoded POST. Fails with
  // the HTTP client's error, `oauth2: "<error>" "<description>"` for an error answer that
  // names one, "oauth2: cannot fetch token: <status>\nResponse: <body>" for another status
  // outside 2xx, or "oauth2: server response missing access_token".
  async::Task<Result<OAuthToken>> Exchange(httpclient::Client& client, const std::string& code) const;
};

// BearerHeader gives the header that carries the token on a request.
std::pair<std::string, std::string> BearerHeader(const OAuthToken& token);

}  // namespace fv::services
