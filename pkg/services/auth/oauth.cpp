/*
 * Runs the client side of the OAuth 2.0 authorization code flow: it builds the consent address,
 * trades the returned code for tokens and forms the header that carries the access token. The
 * Google sign-in uses these in that order, with the user's consent between the first two. The
 * address and the exchange read the same configuration, so both send the same redirect address,
 * which the standard requires. Token answers are accepted as form data or as a JSON object, and
 * both forms end in one set of local values before success is judged.
 */
#include "pkg/services/auth/oauth.h"

#include <map>
#include <utility>

#include "pkg/json/json.h"
#include "pkg/textproto/textproto.h"
#include "pkg/url/url.h"

namespace fv::services {

namespace {

// quote writes s as a double-quoted text with \" and \\ escaped and control bytes as \xNN.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      // The unsigned byte keeps both indexes within 0 to 15: a newline, 0x0a, gives "\x0a". Bytes
      // from 0x80 up go through unchanged, so UTF-8 text stays readable.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The members of a JSON token answer that are used; the rest are only checked for syntax.
struct TokenAnswer {
  std::string AccessToken, TokenType, RefreshToken, ErrorCode, ErrorDescription, ErrorURI;
  static constexpr std::string_view kName = "tokenJSON";
  static constexpr auto Fields() {
    return std::tuple{json::F("access_token", &TokenAnswer::AccessToken),
                      json::F("token_type", &TokenAnswer::TokenType),
                      json::F("refresh_token", &TokenAnswer::RefreshToken),
                      json::F("error", &TokenAnswer::ErrorCode),
                      json::F("error_description", &TokenAnswer::ErrorDescription),
                      json::F("error_uri", &TokenAnswer::ErrorURI)};
  }
};

// Skips the four whitespace characters JSON allows. An empty or blank body gives false, so it is
// never handed to the JSON reader.
bool startsAnObject(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '{';
}

bool isFormType(const std::string& contentType) {
  auto semi = contentType.find(';');
  // Without a semicolon, semi is npos and substr takes the whole text; "text/plain; charset=utf-8"
  // is cut to "text/plain".
  std::string media = contentType.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.pop_back();
  return media == "application/x-www-form-urlencoded" || media == "text/plain";
}

}  // namespace

std::string OAuthConfig::AuthCodeURL(const std::string& state,
                                     const std::vector<std::pair<std::string, std::string>>& extra) const {
  std::map<std::string, std::string> v{{"response_type", "code"}, {"client_id", ClientID}};
  if (!RedirectURL.empty()) v["redirect_uri"] = RedirectURL;
  if (!Scopes.empty()) {
    std::string scope;
    for (size_t i = 0; i < Scopes.size(); ++i) {
      if (i > 0) scope.push_back(' ');
      scope += Scopes[i];
    }
    v["scope"] = scope;
  }
  if (!state.empty()) v["state"] = state;
  // Set last, so an extra parameter replaces a standard one of the same name.
  for (const auto& [k, val] : extra) v[k] = val;
  std::string url = Endpoint.AuthURL;
  // An endpoint that already has a query is extended with '&', so its own parameters stay.
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url += url::EncodeQuery(v);
  return url;
}

// The coroutine keeps references to this configuration, client and code, so all three must live
// until it ends. A transport error is returned unchanged, and the caller adds its own context.
async::Task<Result<OAuthToken>> OAuthConfig::Exchange(httpclient::Client& client, const std::string& code) const {
  std::map<std::string, std::string> form{{"grant_type", "authorization_code"}, {"code", code}};
  if (!RedirectURL.empty()) form["redirect_uri"] = RedirectURL;
  // Google takes the client credentials in the form body.
  form["client_id"] = ClientID;
  form["client_secret"] = ClientSecret;

  httpclient::Request req;
  req.method = "POST";
  req.url = Endpoint.TokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = url::EncodeQuery(form);
  auto resp = co_await client.Do(std::move(req));
  if (!resp) co_return resp.error();

  OAuthToken token;
  std::string errorCode, errorDescription, errorURI;
  bool parsed = false;
  std::string parseError = "the token answer is not a JSON object";
  if (isFormType(resp->Header("Content-Type"))) {
    for (const auto& [k, val] : url::ParseQuery(resp->body)) {
      // The first non-empty value wins: "access_token=a&access_token=b" gives "a".
      if (k == "access_token" && token.AccessToken.empty()) token.AccessToken = val;
      if (k == "token_type" && token.TokenType.empty()) token.TokenType = val;
      if (k == "refresh_token" && token.RefreshToken.empty()) token.RefreshToken = val;
      if (k == "error" && errorCode.empty()) errorCode = val;
      if (k == "error_description" && errorDescription.empty()) errorDescription = val;
      if (k == "error_uri" && errorURI.empty()) errorURI = val;
    }
    parsed = true;
  } else if (startsAnObject(resp->body)) {
    // Decoding into a separate object means a failed parse leaves token and the error texts empty.
    TokenAnswer answer;
    if (auto st = json::Unmarshal(resp->body, answer); !st) {
      parseError = st.error().message();
    } else {
      token.AccessToken = std::move(answer.AccessToken);
      token.TokenType = std::move(answer.TokenType);
      token.RefreshToken = std::move(answer.RefreshToken);
      errorCode = std::move(answer.ErrorCode);
      errorDescription = std::move(answer.ErrorDescription);
      errorURI = std::move(answer.ErrorURI);
      parsed = true;
    }
  }

  // The status is judged before the parse result, so an HTML error page is reported with its
  // status and body, not as bad JSON.
  if (resp->status < 200 || resp->status > 299) {
    if (!errorCode.empty()) {
      std::string msg = "oauth2: " + quote(errorCode);
      if (!errorDescription.empty()) msg += " " + quote(errorDescription);
      if (!errorURI.empty()) msg += " " + quote(errorURI);
      co_return Error(msg);
    }
    std::string status = std::to_string(resp->status);
    // A status with no known text stays a bare number, while 400 becomes "400 Bad Request".
    if (auto text = textproto::StatusText(resp->status); !text.empty()) status += " " + std::string(text);
    co_return Error("oauth2: cannot fetch token: " + status + "\nResponse: " + resp->body);
  }
  if (!parsed) co_return Error("oauth2: cannot parse json: " + parseError);
  // A well-formed 2xx answer still fails here without a token, so a caller that gets a value can
  // rely on a non-empty AccessToken.
  if (token.AccessToken.empty()) co_return Error("oauth2: server response missing access_token");
  co_return token;
}

// The scheme is always "Bearer"; TokenType is not consulted.
std::pair<std::string, std::string> BearerHeader(const OAuthToken& token) {
  return {"Authorization", "Bearer " + token.AccessToken};
}

}  // namespace fv::services
