// SPDX-License-Identifier: Apache-2.0
#include "error/error.h"

#include <gtest/gtest.h>

#include <cerrno>

// Wraps an ENOENT error and checks that the joined text, the number and the kind all survive; the
// expected text relies on the library's wording for ENOENT.
TEST(Error, WrapKeepsCauseAndText) {
  Error inner = Error::fromErrno(ENOENT);
  Error outer = Error::wrap("cannot open the settings. Reason: ", inner);
  EXPECT_EQ(outer.message(), "cannot open the settings. Reason: No such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->sysErrno(), ENOENT);
  EXPECT_TRUE(outer.is(ErrorKind::kSystem));
  EXPECT_FALSE(outer.is(ErrorKind::kServer));
}
