/*
 * Checks bcrypt hashing and verification: the form of new hashes, the stored forms that are
 * accepted, and the refusal of input that bcrypt would otherwise cut short. Hashing reports such
 * input as an error, while checking simply answers false.
 */
#include "pkg/services/auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace fv::services {
namespace {

TEST(Password, HashesAtCost10AndVerifies) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  // The prefix names the 2b form and cost 10, which is 1024 rounds. With 22 characters of salt and
  // 31 of hash, the 7 here make the full 60.
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword(*hash, "correct horse"));
  EXPECT_FALSE(CheckPassword(*hash, "correct horsf"));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  // every hash has its own salt
  auto again = HashPassword("correct horse");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*hash, *again);
}

TEST(Password, StoredFormsFromOtherHashersVerify) {
  // Published bcrypt test vectors in both the 2a and 2b forms.
  struct Case {
    const char* hash;
    const char* password;
  };
  // These hashes have cost 05, not the 10 of new ones: cost and salt are read from the stored
  // value, so hashes made with other settings still verify.
  const Case cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2b$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(CheckPassword(c.hash, c.password)) << c.hash;
    EXPECT_FALSE(CheckPassword(c.hash, std::string(c.password) + "x")) << c.hash;
  }
}

TEST(Password, LengthLimitIs72Bytes) {
  // Bcrypt uses only the first 72 bytes. Without the limit, two longer passwords that share those
  // bytes would open the same account.
  const std::string at(72, 'a');
  auto ok = HashPassword(at);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(CheckPassword(*ok, at));

  auto over = HashPassword(std::string(73, 'a'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "bcrypt: password length exceeds 72 bytes");
  // the limit counts bytes, not characters: 37 two-byte letters are 74 bytes
  std::string cyrillic;
  for (int i = 0; i < 37; ++i) cyrillic += "ж";
  EXPECT_FALSE(HashPassword(cyrillic).has_value());
}

TEST(Password, NULByteIsNeverCutShort) {
  // The length is given because a string built from the literal alone would end at the NUL: 6
  // bytes, the NUL and 4 more make 11.
  const std::string withNul("secret\0tail", 11);
  auto hash = HashPassword(withNul);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().message(), "bcrypt: password contains a NUL byte");

  // a hash of the part before the NUL must not accept the whole
  auto prefix = HashPassword("secret");
  ASSERT_TRUE(prefix.has_value());
  EXPECT_FALSE(CheckPassword(*prefix, withNul));
  EXPECT_TRUE(CheckPassword(*prefix, "secret"));
}

TEST(Password, NonBcryptStoredValuesNeverMatch) {
  // An MD5-crypt hash that libxcrypt itself would accept for this password.
  auto data = std::make_unique<crypt_data>();
  const char* md5 = crypt_rn("pw", "$1$saltsalt$", data.get(), sizeof *data);
  // Both checks make sure that the MD5 hash is a real one; otherwise its refusal below would prove
  // nothing.
  ASSERT_NE(md5, nullptr);
  ASSERT_NE(md5[0], '*');
  // The plain text "pw" is in the list because a stored value equal to the password must not match
  // either.
  const std::string cases[] = {"", "pw", md5, "$2a$", "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"};
  for (const auto& stored : cases) EXPECT_FALSE(CheckPassword(stored, "pw")) << stored;
  EXPECT_FALSE(CheckPassword("", ""));
}

}  // namespace
}  // namespace fv::services
