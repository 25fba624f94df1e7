// Google sign-in: the consent address, the code exchange, the Google profile, and finding,
// linking or creating the account.

#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include "pkg/services/auth/auth.h"
#include "pkg/url/url.h"

namespace fv::services {

namespace {

// googleUserInfo is the answer of Google's OpenID user-info endpoint.
struct googleUserInfo {
  std::string Sub;
  std::string Email;
  std::string Name;
  std::string Picture;
  bool EmailVerified = false;

  static constexpr std::string_view kName = "googleUserInfo";
  static constexpr auto Fields() {
    return std::tuple{json::F("sub", &googleUserInfo::Sub), json::F("email", &googleUserInfo::Email),
                      json::F("name", &googleUserInfo::Name), json::F("picture", &googleUserInfo::Picture),
                      json::F("email_verified", &googleUserInfo::EmailVerified)};
  }
};

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// withQuery reads address as a URL, sets the given query parameters over the ones it has,
// and writes it back with the query keys sorted and form-encoded. nullopt when address is
// not a URL.
std::optional<std::string> withQuery(const std::string& address, const std::map<std::string, std::string>& set) {
  if (hasControl(address)) return std::nullopt;
  std::string rest = address;
  std::string fragment;
  bool hasFragment = false;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest.resize(hash);
    hasFragment = true;
  }
  std::string rawQuery;
  if (auto q = rest.find('?'); q != std::string::npos) {
    rawQuery = rest.substr(q + 1);
    rest.resize(q);
  }
  if (!validEscapes(rest) || !validEscapes(fragment)) return std::nullopt;

  std::map<std::string, std::vector<std::string>> values;
  for (auto& [k, v] : url::ParseQuery(rawQuery)) values[k].push_back(v);
  for (const auto& [k, v] : set) values[k] = {v};
  std::string out = rest + "?" + url::EncodeQuery(values);
  if (hasFragment) out += "#" + fragment;
  return out;
}

}  // namespace

OAuthConfig AuthService::googleOAuthConfig() const {
  OAuthConfig cfg;
  cfg.ClientID = googleClientID;
  cfg.ClientSecret = googleClientSecret;
  if (!googleRedirectURL.empty()) {
    cfg.RedirectURL = googleRedirectURL;
  } else if (!baseURL.empty()) {
    cfg.RedirectURL = baseURL + "/api/v1/auth/google/callback";
  }
  cfg.Scopes = {"openid", "email", "profile"};
  cfg.Endpoint = OAuthEndpoint{googleAuthURL, googleTokenURL};
  return cfg;
}

Result<std::string> AuthService::GetGoogleLoginURL(const std::string& state) const {
  OAuthConfig cfg = googleOAuthConfig();
  if (cfg.ClientID.empty() || cfg.ClientSecret.empty() || cfg.RedirectURL.empty()) {
    return Error(kErrGoogleNotConfigured);
  }
  return cfg.AuthCodeURL(state, {{"access_type", "offline"}});
}

async::Task<Result<models::AuthResponse>> AuthService::HandleGoogleCallback(const std::string& code) const {
  OAuthConfig cfg = googleOAuthConfig();
  auto token = co_await cfg.Exchange(*googleClient, code);
  if (!token) co_return Error::Wrap("failed to exchange code: ", token.error());

  // Once Google has given the token, the profile is read whatever becomes of the request.
  httpclient::HeaderList bearer{BearerHeader(*token)};
  auto resp = co_await async::Shielded(googleClient->Get(googleUserInfoURL, std::move(bearer)));
  if (!resp) {
    // A body cut off after the answer began is a read failure, passed on as it is.
    if (resp.error().Is(httpclient::kBodyRead)) co_return resp.error();
    co_return Error::Wrap("failed to fetch userinfo: ", resp.error());
  }
  if (resp->status != 200) co_return Error("userinfo request failed: status " + std::to_string(resp->status));

  googleUserInfo info;
  if (auto st = json::Unmarshal(resp->body, info); !st) {
    co_return Error::Wrap("failed to parse userinfo: ", st.error());
  }
  if (info.Email.empty()) co_return Error("email not provided by Google");

  const auto coll = users();
  auto found =
      co_await async::OffLoop([&] { return coll.FindOneAs<models::User>(mongo::Doc().Append("googleId", info.Sub)); });
  if (!found && found.error().Is(mongo::kNoDocument)) {
    // An address Google does not vouch for must not open or claim an account.
    if (!info.EmailVerified) co_return Error(kErrGoogleEmailNotVerified);
    found =
        co_await async::OffLoop([&] { return coll.FindOneAs<models::User>(mongo::Doc().Append("email", info.Email)); });
  }

  models::User user;
  const json::Time now = json::Time::Now().TruncateMillis();
  if (!found && found.error().Is(mongo::kNoDocument)) {
    auto id = NewObjectID();
    if (!id) co_return id.error();
    user.ID = *id;
    user.Email = info.Email;
    user.Password = "";
    user.Name = info.Name;
    user.Avatar = info.Picture;
    user.Favorites = std::vector<std::string>{};
    user.Verified = true;
    user.CreatedAt = now;
    user.UpdatedAt = now;
    user.Provider = "google";
    user.GoogleID = info.Sub;
    const mongo::Doc doc = mongo::ToDoc(user);
    auto st = co_await async::OffLoop([&] { return coll.InsertOne(doc); });
    if (!st) co_return st.error();
  } else if (!found) {
    co_return found.error();
  } else {
    user = std::move(found).value();
    mongo::Doc set;
    set.Append("verified", true).Append("provider", "google").Append("googleId", info.Sub).Append("updatedAt", now);
    if (user.Name.empty() && !info.Name.empty()) set.Append("name", info.Name);
    if (user.Avatar.empty() && !info.Picture.empty()) set.Append("avatar", info.Picture);
    mongo::Doc update;
    if (!user.Verified) {
      // A password set on an address nobody confirmed may be someone else's: now that
      // Google vouches for the owner, that password and its pending code (with its tries) stop working.
      set.Append("password", "");
      update.Append("$unset", mongo::Doc()
                                  .Append("verificationCode", "")
                                  .Append("verificationExpires", "")
                                  .Append("verificationAttempts", ""));
    }
    update.Append("$set", set);
    // The sign-in goes on whether or not the link was stored.
    (void)co_await async::OffLoop([&] { return coll.UpdateOne(mongo::Doc().Append("_id", user.ID), update); });
  }

  // The tokens are issued whatever becomes of the request.
  const std::string userID = user.ID.Hex();
  const std::string none;  // no user agent and no address go with a Google sign-in
  auto pair = co_await async::Shielded(generateTokenPair(userID, none, none));
  if (!pair) co_return pair.error();
  models::AuthResponse out;
  out.Token = pair->AccessToken;
  out.RefreshToken = pair->RefreshToken;
  out.User = std::move(user);
  co_return out;
}

std::pair<std::string, bool> AuthService::BuildFrontendRedirect(const std::string& token,
                                                                const std::string& authErr) const {
  if (frontendURL.empty()) return {"", false};
  std::optional<std::string> out;
  if (!authErr.empty()) {
    out = withQuery(frontendURL + "/login", {{"oauth", "google"}, {"error", authErr}});
  } else {
    out = withQuery(frontendURL + "/auth/callback", {{"provider", "google"}, {"token", token}});
  }
  if (!out) return {"", false};
  return {*out, true};
}

}  // namespace fv::services
