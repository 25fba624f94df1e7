#include "pkg/services/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace fv::services {

namespace {

constexpr size_t kBcryptMaxBytes = 72;
// "$2b$" and two cost digits, "$", 22 salt and 31 hash characters.
constexpr size_t kBcryptHashLen = 60;
constexpr size_t kBcryptPrefixLen = 7;

bool isBcrypt(std::string_view hash) {
  return hash.size() > 4 && hash[0] == '$' && hash[1] == '2' && (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') &&
         hash[3] == '$';
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxBytes) return Error("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return Error("bcrypt: password contains a NUL byte");

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes the salt from the operating system's source.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return Error(std::string("bcrypt: cannot make a salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  OPENSSL_cleanse(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') return Error(std::string("bcrypt: hashing failed: ") + std::strerror(errno));
  // A hash is stored only when it has the bcrypt form of this setting ("$2b$10$..."), so
  // a hasher that fell back to another scheme or cost is never taken for bcrypt.
  if (std::strlen(out) != kBcryptHashLen || std::strncmp(out, setting, kBcryptPrefixLen) != 0) {
    OPENSSL_cleanse(data.get(), sizeof *data);
    return Error("bcrypt: hashing failed: unexpected hash form");
  }
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof *data);
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!isBcrypt(hash) || hash.find('\0') != std::string_view::npos) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  OPENSSL_cleanse(pw.data(), pw.size());
  bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return ok;
}

}  // namespace fv::services
