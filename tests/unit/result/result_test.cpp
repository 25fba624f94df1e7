/*
 * Wraps one error twice and checks that the text gains each prefix at its front, that the kind
 * stays that of the innermost error, and that the chain of causes leads back to it and ends in
 * null.
 */
#include "pkg/result/result.h"

#include <gtest/gtest.h>

#include <string>

namespace fv {
namespace {

TEST(Error, WrapKeepsKindAndCause) {
  const Error cause("mongo: no documents in result", Error::Kind::kNoDocument);
  const Error once = Error::Wrap("failed to find user: ", cause);
  const Error twice = Error::Wrap("lookup: ", once);

  EXPECT_EQ(twice.message(), "lookup: failed to find user: mongo: no documents in result");
  EXPECT_TRUE(twice.Is(Error::Kind::kNoDocument));
  EXPECT_FALSE(twice.Is(Error::Kind::kDuplicateKey));
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(twice.cause()->message(), once.message());
  ASSERT_NE(twice.cause()->cause(), nullptr);
  EXPECT_EQ(twice.cause()->cause()->message(), cause.message());
  EXPECT_EQ(twice.cause()->cause()->cause(), nullptr);
}

}  // namespace
}  // namespace fv
