// SPDX-License-Identifier: Apache-2.0
#include "secret/secret.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace {

// Exercises the fixed-capacity secret buffer and the core dump switch against real libsodium
// memory and real process limits. Buffer tests fill a Secret, then shrink, wipe or move it, and
// keep raw data pointers to tell in-place work from copying. Checks that crash a process or change
// it for good run in a child.
bool allZero(const char* data, size_t size) {
  return std::all_of(data, data + size, [](char c) { return c == 0; });
}

}  // namespace

TEST(Secret, HoldsBytesUpToItsCapacityAndNeverMore) {
  auto secret = Secret::reserve(4);
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  // Two of the four bytes are taken here, so "cde" does not fit, while the two single pushes after
  // it fill the buffer exactly.
  EXPECT_TRUE(secret->append("ab"));
  EXPECT_FALSE(secret->append("cde"));  // whole or not at all
  EXPECT_TRUE(secret->push('c'));
  EXPECT_TRUE(secret->push('\0'));
  EXPECT_FALSE(secret->push('x'));
  // A zero byte counts as content, so the expected view needs its explicit length; built from the
  // bare literal it would end at "abc".
  EXPECT_EQ(secret->view(), std::string_view("abc\0", 4));
  secret->popBack();
  secret->popBack();
  EXPECT_EQ(secret->view(), "ab");
  EXPECT_TRUE(secret->append("yz"));
  EXPECT_EQ(secret->view(), "abyz");

  Secret none;
  EXPECT_FALSE(none.push('x'));
  none.popBack();
  none.wipe();
  EXPECT_TRUE(none.view().empty());
}

TEST(Secret, WipeZeroesTheWholeBufferInPlace) {
  auto secret = Secret::reserve(16);
  ASSERT_TRUE(secret.has_value());
  ASSERT_TRUE(secret->append("hunter2hunter2"));
  // Taken before the wipe, as the emptied view no longer covers the 16 bytes that allZero has to
  // inspect.
  const char* data = secret->view().data();
  secret->popBack();  // a removed byte must not linger past the end either
  secret->wipe();
  EXPECT_TRUE(secret->empty());
  EXPECT_TRUE(allZero(data, 16));
  ASSERT_TRUE(secret->append("again"));
  EXPECT_EQ(secret->view().data(), data);  // the buffer stays where it was reserved
}

TEST(Secret, MovesWithoutCopyingTheBytes) {
  auto reserved = Secret::reserve(8);
  ASSERT_TRUE(reserved.has_value());
  ASSERT_TRUE(reserved->append("pw"));
  const char* data = reserved->view().data();
  Secret moved = std::move(*reserved);
  EXPECT_EQ(moved.view().data(), data);
  EXPECT_EQ(moved.view(), "pw");
  EXPECT_TRUE(reserved->view().empty());
  EXPECT_EQ(reserved->capacity(), 0u);
}

TEST(Secret, IsLockedWithinTheMemoryLockLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  if (limit.rlim_cur < 64 * 1024) GTEST_SKIP() << "RLIMIT_MEMLOCK is below 64 KiB here";
  auto secret = Secret::reserve(4096);
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(secret->locked());
}

// libsodium's guard page sits right after the buffer: a write past the capacity faults at once
// instead of spilling the secret into neighbouring memory.
TEST(SecretDeathTest, AWritePastTheEndFaults) {
  // The store is volatile so that it is not optimised away, and the empty pattern accepts whatever
  // the dying child prints.
  EXPECT_DEATH(
      {
        auto secret = Secret::reserve(100);
        char* end = const_cast<char*>(secret->view().data()) + 100;
        *static_cast<volatile char*>(end) = 'x';
      },
      "");
}

TEST(KeepOutOfCoreDumps, LeavesNoCoreLimitAndAProcessThatCannotBeDumped) {
  // An unprivileged process cannot raise its hard limit again, so a forked child gives up its
  // dumps and its exit code carries the result back.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = keepOutOfCoreDumps().has_value();
    rlimit core{};
    ok = ok && getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    ok = ok && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
