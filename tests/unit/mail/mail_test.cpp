/*
 * Checks how Submit fails, with no mail server at hand: one test gives it fields holding line
 * breaks or NUL bytes, the other a well-formed letter. Both aim at a closed local port, so the
 * error text tells whether the letter was refused first or got as far as connecting.
 */
#include "pkg/mail/mail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/support/fake_http_server.h"

namespace fv::mail {
namespace {

TEST(Submit, AddressesThatWouldEndACommandAreRefusedBeforeDialling) {
  // A closed port: were anything dialled, the error would be curl's, not these.
  struct Case {
    const char* name;
    std::string user, password;
    std::vector<std::string> to;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"CR LF in a recipient", "me@gmail.com", "pw", {"a@example.com", "b@example.com\r\nRCPT TO:<x@evil>"},
       "smtp: A line must not contain CR or LF"},
      {"LF in the user", "me@gmail.com\nX: y", "pw", {"a@example.com"}, "smtp: A line must not contain CR or LF"},
      {"NUL in a recipient", "me@gmail.com", "pw", {std::string("a@example.com\0b", 15)},
       "smtp: A line must not contain CR or LF"},
      {"NUL in the password", "me@gmail.com", std::string("p\0w", 3), {"a@example.com"},
       "smtp: the password holds a NUL byte"},
  };
  for (const auto& c : cases) {
    Letter l;
    l.Addr = "127.0.0.1:" + std::to_string(fv::testing::ClosedPort());
    l.User = c.user;
    l.Password = c.password;
    l.To = c.to;
    l.Message = "Subject: x\r\n\r\nbody";
    auto st = Submit(l);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

TEST(Submit, NoServerIsTheClientsOwnError) {
  Letter l;
  l.Addr = "127.0.0.1:" + std::to_string(fv::testing::ClosedPort());
  l.User = "me@gmail.com";
  l.Password = "pw";
  l.To = {"a@example.com"};
  l.Message = "Subject: x\r\n\r\nbody";
  auto st = Submit(l);
  ASSERT_FALSE(st.has_value());
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(st.error().message().rfind("smtp: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message(), "smtp: A line must not contain CR or LF");
}

}  // namespace
}  // namespace fv::mail
