/*
 * Handles accounts that sign in with e-mail and password, kept as documents in the users
 * collection. Register stores an unconfirmed user with a six-digit code and its expiry,
 * ResendVerificationCode replaces that code, VerifyEmail spends it, and LoginWithTokens gives out
 * tokens only after that. Database calls and password hashing go through async::OffLoop; their
 * lambdas capture locals by reference, which holds because each call is awaited before those
 * locals go away. Races between requests are settled by the unique index and by update filters,
 * not by the reads that come before them.
 */
#include "pkg/services/auth/auth.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "pkg/services/auth/password.h"
#include "pkg/services/auth/random.h"

namespace fv::services {

namespace {

// The address goes into the filter as given, the same form Register stores, so any normalising
// would have to be applied to both.
mongo::Doc byEmail(const std::string& email) { return mongo::Doc().Append("email", email); }

}  // namespace

// NewObjectID makes an object id the usual way: seconds since 1970 (big-endian), five random
// bytes fixed for the process, and a counter that starts at a random value.
Result<json::ObjectID> NewObjectID() {
  // Both random parts are drawn once; without them ids of two processes could collide.
  static std::array<uint8_t, 5> processPart{};
  // Atomic because concurrent calls share it; fetch_add hands each of them a different value.
  static std::atomic<uint32_t> counter{0};
  // A static initialiser runs once, and other threads wait for it. Its result stays too: if the
  // random source fails on the first call, every later call returns the error until the process
  // restarts.
  static const bool seeded = [] {
    uint32_t v = 0;
    if (!RandomBytes(processPart.data(), processPart.size()) || !RandomBytes(&v, sizeof v)) return false;
    counter = v;
    return true;
  }();
  if (!seeded) return Error("secure random source failed");
  json::ObjectID id;
  auto secs = static_cast<uint32_t>(std::time(nullptr));
  // With the high byte first, ids compare in order of the second they were made in.
  id.bytes[0] = static_cast<uint8_t>(secs >> 24);
  id.bytes[1] = static_cast<uint8_t>(secs >> 16);
  id.bytes[2] = static_cast<uint8_t>(secs >> 8);
  id.bytes[3] = static_cast<uint8_t>(secs);
  for (size_t i = 0; i < processPart.size(); ++i) id.bytes[4 + i] = processPart[i];
  uint32_t c = counter.fetch_add(1);
  // Only the low 24 bits are kept, so after 0xFFFFFF comes 0. A repeat within one process would
  // take more than 16 million ids in the same second.
  id.bytes[9] = static_cast<uint8_t>(c >> 16);
  id.bytes[10] = static_cast<uint8_t>(c >> 8);
  id.bytes[11] = static_cast<uint8_t>(c);
  return id;
}

Result<json::ObjectID> ObjectIDFromHex(const std::string& hex) {
  auto id = json::ObjectID::FromHex(hex);
  if (!id) return Error("the provided hex string is not a valid ObjectID");
  return *id;
}

// Inside the parentheses the names mean the parameters, not the members. emailService and runner
// may be null, and sendVerificationLater handles both cases. The mail service is held by plain
// pointer and must outlive any letter still being sent.
AuthService::AuthService(mongo::Database db, std::string jwtSecret, EmailService* emailService, std::string baseURL,
                         std::string googleClientID, std::string googleClientSecret, std::string googleRedirectURL,
                         std::string frontendURL, const config::OutsideAddresses& outside,
                         tasks::Runner* runner)
    : db(std::move(db)),
      jwtSecret(std::move(jwtSecret)),
      emailService(emailService),
      baseURL(std::move(baseURL)),
      googleClientID(std::move(googleClientID)),
      googleClientSecret(std::move(googleClientSecret)),
      googleRedirectURL(std::move(googleRedirectURL)),
      frontendURL(std::move(frontendURL)),
      googleAuthURL(outside.GoogleAuthURL),
      googleTokenURL(outside.GoogleTokenURL),
      googleUserInfoURL(outside.GoogleUserInfoURL),
      cubBaseURL(outside.CubAPIBaseURL),
      runner(runner),
      googleClient(std::make_unique<httpclient::Client>()) {}

AuthService::~AuthService() = default;

// Register relies on this index: two requests for one address can both find it free, and only the
// index stops the second insert.
async::Task<Status> AuthService::EnsureIndexes() const {
  const auto coll = users();
  co_return co_await async::OffLoop(
      [&coll] { return coll.CreateIndex(mongo::Doc().Append("email", 1), true, "email_unique"); });
}

namespace {

// sendLetter is the letter's own task: it owns copies of what it sends, and its outcome is
// dropped.
async::Task<void> sendLetter(const EmailService* mail, std::string email, std::string code) {
  (void)co_await mail->SendVerificationEmail(email, code);
}

}  // namespace

// Takes its strings by value because the letter may still be running after the caller is done.
// Without a mail service nothing is sent; without a runner the letter is awaited here, so the
// request waits for it. In no case does the caller learn the outcome.
async::Task<void> AuthService::sendVerificationLater(std::string email, std::string code) const {
  const EmailService* mail = emailService;
  if (mail == nullptr) co_return;
  if (runner == nullptr) {
    co_await sendLetter(mail, std::move(email), std::move(code));
    co_return;
  }
  // The letter outlives the request. One the runner refuses is lost like any failed letter;
  // a new code can be asked for.
  (void)runner->Spawn(co_await async::kCurrentExecutor, sendLetter(mail, std::move(email), std::move(code)));
}

Result<std::string> AuthService::generateVerificationCode() {
  auto n = RandomBelow(900000);
  if (!n) return n.error();
  char buf[16];
  // The offset keeps the code at six digits with no leading zero: a draw of 0 gives 100000 and
  // 899999 gives 999999.
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(*n + 100000));
  return std::string(buf);
}

async::Task<Result<MessageResult>> AuthService::Register(const models::RegisterRequest& req) const {
  const auto coll = users();
  // Any failure of the lookup counts as a free address; the unique index still guards it.
  auto existing = co_await async::OffLoop([&] { return coll.FindOne(byEmail(req.Email)); });
  // Checked before hashing, so a taken address does not cost a password hash.
  if (existing) co_return Error(kErrEmailRegistered);

  auto hash = co_await async::OffLoop([&] { return HashPassword(req.Password); });
  if (!hash) co_return hash.error();
  auto code = generateVerificationCode();
  if (!code) co_return code.error();
  auto id = NewObjectID();
  if (!id) co_return id.error();

  // BSON dates hold milliseconds, so truncating makes the values in memory equal to what is read
  // back. One reading serves all three times.
  const json::Time now = json::Time::Now().TruncateMillis();
  models::User user;
  user.ID = *id;
  user.Email = req.Email;
  user.Password = *hash;
  user.Name = req.Name;
  user.Avatar = "";
  user.Favorites = std::vector<std::string>{};
  user.Verified = false;
  user.VerificationCode = *code;
  user.VerificationExpires = now.Add(kVerificationCodeTTL);
  user.CreatedAt = now;
  user.UpdatedAt = now;

  const mongo::Doc doc = mongo::ToDoc(user);
  auto st = co_await async::OffLoop([&] { return coll.InsertOne(doc); });
  if (!st) {
    // Another request took the address after the lookup above; the caller gets the same answer as
    // if the lookup had found it.
    if (st.error().Is(mongo::kDuplicateKey)) co_return Error(kErrEmailRegistered);
    co_return st.error();
  }
  // Sent only once the account is stored. A lost letter does not undo the registration, as
  // ResendVerificationCode can issue another code.
  co_await sendVerificationLater(user.Email, *code);
  co_return MessageResult{true, "Registered. Check email for verification code."};
}

async::Task<Result<models::AuthResponse>> AuthService::LoginWithTokens(const models::LoginRequest& req,
                                                                       const std::string& userAgent,
                                                                       const std::string& ipAddress) const {
  const auto coll = users();
  auto user = co_await async::OffLoop([&] { return coll.FindOneAs<models::User>(byEmail(req.Email)); });
  if (!user) co_return Error("User not found");
  // The kind lets callers recognise an unconfirmed account without comparing message text.
  if (!user->Verified) co_return Error(kErrNotActivated, Error::Kind::kNotActivated);
  const bool match = co_await async::OffLoop([&] { return CheckPassword(user->Password, req.Password); });
  if (!match) co_return Error("Invalid password");

  const std::string userID = user->ID.Hex();
  auto pair = co_await generateTokenPair(userID, userAgent, ipAddress);
  if (!pair) co_return pair.error();
  models::AuthResponse resp;
  resp.Token = pair->AccessToken;
  resp.RefreshToken = pair->RefreshToken;
  // Moves the user out of the Result, so this has to stay the last use of user.
  resp.User = std::move(user).value();
  co_return resp;
}

async::Task<Result<MessageResult>> AuthService::VerifyEmail(const models::VerifyEmailRequest& req) const {
  const auto coll = users();
  auto user = co_await async::OffLoop([&] { return coll.FindOneAs<models::User>(byEmail(req.Email)); });
  if (!user) co_return Error("user not found");
  // Confirming twice counts as success and uses up no try.
  if (user->Verified) co_return MessageResult{true, "Email already verified"};

  // A try is taken before the code is compared, by one update whose filter needs a try
  // left (a missing count is none taken): however many guesses arrive at once, no more than
  // kMaxVerificationAttempts of them are ever compared with one code.
  mongo::Doc filter = byEmail(req.Email);
  filter.Append("verified", false);
  // $not with $gte also matches a document that has no count, which a plain $lt would not. At one
  // below the limit the update still matches and raises the count to the limit; the next one finds
  // nothing.
  filter.Append("verificationAttempts",
                mongo::Doc().Append("$not", mongo::Doc().Append("$gte", kMaxVerificationAttempts)));
  mongo::Doc take;
  // $inc creates a missing field, so the first try leaves the count at 1.
  take.Append("$inc", mongo::Doc().Append("verificationAttempts", int64_t{1}));
  auto taken = co_await async::OffLoop([&] { return coll.FindOneAndUpdate(filter, take, true); });
  if (!taken) {
    if (taken.error().Is(mongo::kNoDocument)) co_return Error(kErrInvalidCode);
    co_return taken.error();
  }
  models::User current;
  // The comparison uses the document returned by the update, not the earlier read: if a resend
  // came in between, the guess is held against the code whose count it was charged to.
  if (auto st = mongo::FromDoc(*taken, current); !st) co_return st.error();

  // A missing expiry is zero, which lies before any current time.
  const json::Time now = json::Time::Now();
  // The comparison is strict, so a code still works at the exact instant of its expiry.
  if (req.Code != current.VerificationCode || current.VerificationExpires.IsZero() ||
      current.VerificationExpires < now) {
    co_return Error(kErrInvalidCode);
  }

  // The filter holds the code, so one that a new code replaced meanwhile confirms nothing.
  mongo::Doc confirm = byEmail(req.Email);
  confirm.Append("verificationCode", req.Code);
  mongo::Doc update;
  update.Append("$set", mongo::Doc().Append("verified", true));
  // $unset looks only at the field names and ignores the empty strings. Removing the code means it
  // cannot be used a second time.
  update.Append("$unset", mongo::Doc()
                              .Append("verificationCode", "")
                              .Append("verificationExpires", "")
                              .Append("verificationAttempts", ""));
  auto res = co_await async::OffLoop([&] { return coll.UpdateOne(confirm, update); });
  if (!res) co_return res.error();
  // Nothing matched, so the code was replaced or already spent by a parallel request since the
  // comparison.
  if (res->matched == 0) co_return Error(kErrInvalidCode);
  co_return MessageResult{true, "Email verified successfully"};
}

async::Task<Result<MessageResult>> AuthService::ResendVerificationCode(const models::ResendCodeRequest& req) const {
  const auto coll = users();
  auto user = co_await async::OffLoop([&] { return coll.FindOneAs<models::User>(byEmail(req.Email)); });
  if (!user) co_return Error("user not found");
  if (user->Verified) co_return Error("email already verified");

  auto code = generateVerificationCode();
  if (!code) co_return code.error();
  const json::Time expires = json::Time::Now().TruncateMillis().Add(kVerificationCodeTTL);
  // The new code comes with all its tries.
  mongo::Doc update;
  // Code, expiry and count change in a single update of one document, so no guess can meet the new
  // code with the old count.
  update.Append("$set", mongo::Doc().Append("verificationCode", *code).Append("verificationExpires", expires));
  update.Append("$unset", mongo::Doc().Append("verificationAttempts", ""));
  auto res = co_await async::OffLoop([&] { return coll.UpdateOne(byEmail(req.Email), update); });
  if (!res) co_return res.error();

  // The letter leaves after the update succeeded, so it does not carry a code that failed to be
  // stored.
  co_await sendVerificationLater(user->Email, *code);
  co_return MessageResult{true, "Verification code sent to your email"};
}

async::Task<Result<models::User>> AuthService::GetUserByID(const std::string& userID) const {
  auto id = ObjectIDFromHex(userID);
  if (!id) co_return id.error();
  const auto coll = users();
  // The lookup's error is passed on as it is, so callers can still tell its kind.
  co_return co_await async::OffLoop([&] { return coll.FindOneAs<models::User>(mongo::Doc().Append("_id", *id)); });
}

// Each key becomes a field name in $set and each value is written as a string, so this suits text
// fields only. The returned user is read again after the write and may include changes made by
// others in between.
async::Task<Result<models::User>> AuthService::UpdateUser(const std::string& userID,
                                                          const std::map<std::string, std::string>& updates) const {
  auto id = ObjectIDFromHex(userID);
  if (!id) co_return id.error();
  mongo::Doc set;
  for (const auto& [key, value] : updates) {
    // The timestamp is set below; letting the caller's through would put the key into $set twice,
    // once as a string.
    if (key != "updatedAt") set.Append(key, value);
  }
  // Added even when updates is empty, so $set is never an empty document.
  set.Append("updatedAt", json::Time::Now().TruncateMillis());
  const auto coll = users();
  auto res = co_await async::OffLoop(
      [&] { return coll.UpdateOne(mongo::Doc().Append("_id", *id), mongo::Doc().Append("$set", set)); });
  // An id that matches no user is not caught here but left to the read that follows.
  if (!res) co_return res.error();
  co_return co_await GetUserByID(userID);
}

}  // namespace fv::services
