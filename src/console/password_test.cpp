// SPDX-License-Identifier: Apache-2.0
#include "console/password.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A pseudo-terminal whose "typist" writes its input only once the reader has switched echo
// off, as a person types after the prompt.
class Pty {
 public:
  Pty() { EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  // The typist is joined first because its thread still uses master_ and may set it to -1 after a
  // hang-up. The join waits for the terminal to go quiet, so a test that starts a typist must also
  // call readLineNoEcho.
  ~Pty() {
    if (typist_.joinable()) typist_.join();
    if (master_ >= 0) close(master_);
    close(slave_);
  }
  int slave() const { return slave_; }
  termios settings() const {
    termios t;
    tcgetattr(slave_, &t);
    return t;
  }
  // Call this at most once per Pty: assigning to a std::thread that is still joinable ends the
  // process. The input is copied into the thread, so the caller's string need not live on.
  void typeOnceQuiet(std::string input, bool hangUp = false) {
    typist_ = std::thread([this, input, hangUp] {
      for (;;) {
        termios t;
        // On Linux the master end reports the slave's settings. ICANON is checked as well as ECHO
        // because a raw terminal has echo off from the start; with ECHO alone, typing could begin
        // before the reader has set its modes.
        if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) && !(t.c_lflag & ECHO)) break;
        usleep(1000);
      }
      EXPECT_EQ(write(master_, input.data(), input.size()), static_cast<ssize_t>(input.size()));
      if (hangUp) {
        close(master_);
        // Keeps the destructor from closing the same descriptor number twice.
        master_ = -1;
      }
    });
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread typist_;
};

bool sameSettings(const termios& a, const termios& b) {
  // Compared field by field, since padding bytes in termios need not match.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

TEST(ReadLineNoEcho, AppliesTheReadingRulesAfterTheTerminalsLineEditing) {
  // The terminal handles 0x7f (erase), 0x16 (take the next byte literally) and 0x04 (end of file)
  // itself, while '\b' reaches collectLine. Some literals are split because a hex escape would
  // swallow a following hex digit, as in "\x7f" "d".
  const struct {
    const char* name;
    std::string typed;
    std::string password;
  } cases[] = {
      {"plain line", "secret\n", "secret"},
      {"empty line", "\n", ""},
      {"erase key acts in the terminal", "abc\x7f" "d\n", "abd"},
      {"backspace byte removes one byte", "ab\bc\n", "ac"},
      {"backspace with nothing collected", "\b\bx\n", "x"},
      {"backspace after a two-byte character", "\xC3\xA9\b\n", "\xC3"},
      {"literal CR is dropped", "a\x16\rb\n", "ab"},
      {"Enter sending CR ends the line", "ab\rcd\n", "ab"},
      {"end-of-file key passes bytes on", "ab\x04" "cd\n", "abcd"},
      {"end-of-file key on an empty line", "\x04" "x\n", "x"},
      {"other bytes kept", "\x01\x80\xFF \t\n", "\x01\x80\xFF \t"},
  };
  for (const auto& c : cases) {
    Pty pty;
    termios before = pty.settings();
    pty.typeOnceQuiet(c.typed);
    auto line = readLineNoEcho(pty.slave());
    ASSERT_TRUE(line.has_value()) << c.name << ": " << line.error().message();
    EXPECT_EQ(line->view(), c.password) << c.name;
    EXPECT_TRUE(sameSettings(pty.settings(), before)) << c.name;
  }
}

TEST(ReadLineNoEcho, RestoresUnusualSettingsExactly) {
  Pty pty;
  termios raw = pty.settings();
  cfmakeraw(&raw);
  // cfmakeraw clears ECHONL along with ICANON, ISIG and ICRNL, so it is set again afterwards. The
  // reader must switch the last three on for "pw\r" to end as a line, then put all of them back.
  raw.c_lflag |= ECHONL;
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &raw), 0);
  termios before = pty.settings();
  pty.typeOnceQuiet("pw\r");
  auto line = readLineNoEcho(pty.slave());
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(line->view(), "pw");
  EXPECT_TRUE(sameSettings(pty.settings(), before));
}

TEST(ReadLineNoEcho, FailsOnWhatIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // tcgetattr refuses the pipe before any read, so the empty pipe cannot block the test.
  auto fromPipe = readLineNoEcho(fds[0]);
  ASSERT_FALSE(fromPipe.has_value());
  EXPECT_EQ(fromPipe.error().sysErrno(), ENOTTY);
  EXPECT_EQ(fromPipe.error().message(), std::strerror(ENOTTY));
  close(fds[0]);
  close(fds[1]);

  // The number in fds[0] is now closed, which gives EBADF as long as nothing has opened a
  // descriptor in between.
  auto closed = readLineNoEcho(fds[0]);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().sysErrno(), EBADF);
}

TEST(ReadLineNoEcho, HungUpTerminalEndsTheRead) {
  Pty pty;
  pty.typeOnceQuiet("half a line", /*hangUp=*/true);
  auto line = readLineNoEcho(pty.slave());
  EXPECT_FALSE(line.has_value());
}

namespace {

// A byte source over `input` that fails once it runs out, and counts what was asked of it.
struct ScriptedBytes {
  std::string input;
  size_t taken = 0;
  // The returned function points at this object, which must outlive it. A failing request leaves
  // `taken` unchanged, so "abc" without a line end counts 3.
  ByteSource source() {
    return [this]() -> Result<unsigned char> {
      if (taken == input.size()) return fail(Error("read failed", ErrorKind::kSystem));
      return static_cast<unsigned char>(input[taken++]);
    };
  }
};

}  // namespace

TEST(CollectLine, KeepsToItsCapacityAndStopsAtTheLineEnd) {
  // With capacity 2, "abc\b\b\n" overflows at 'c', which wipes the line; both backspaces are then
  // ignored, and the failure comes at the LF, after 6 bytes.
  const struct {
    const char* name;
    size_t capacity;
    std::string input;
    std::optional<std::string> line;  // nullopt: fails
    size_t taken;                     // bytes asked of the source
  } cases[] = {
      {"nothing after LF is taken", 8, "ab\ncd\n", "ab", 3},
      {"exactly full", 4, "abcd\n", "abcd", 5},
      {"backspace frees room", 4, "abcd\be\n", "abce", 7},
      {"CR and backspace take no room", 3, "a\rb\b\bxyz\n", "xyz", 9},
      {"one byte over is refused after the line end", 4, "abcde\nrest", std::nullopt, 6},
      {"backspaces cannot repair an overflowed line", 2, "abc\b\b\n", std::nullopt, 6},
      {"a failed read ends the line", 8, "abc", std::nullopt, 3},
      {"a failed read after an overflow", 2, "abcd", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = Secret::reserve(c.capacity);
    ASSERT_TRUE(line.has_value());
    ScriptedBytes bytes{c.input};
    Status got = collectLine(bytes.source(), *line);
    EXPECT_EQ(bytes.taken, c.taken);
    if (c.line) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(line->view(), *c.line);
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_TRUE(line->empty());
    }
  }
}

TEST(CollectLine, NamesTheLimitOfAnOverlongLine) {
  auto line = Secret::reserve(kPasswordCapacity);
  ASSERT_TRUE(line.has_value());
  // 4,097 bytes before the LF, one more than fits.
  ScriptedBytes bytes{std::string(kPasswordCapacity + 1, 'x') + "\n"};
  Status got = collectLine(bytes.source(), *line);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "password is longer than 4096 bytes");
}

TEST(ReadLineNoEcho, TakesALineOfTheTerminalsFullLength) {
  // Line mode holds 4096 bytes, the line end included.
  Pty pty;
  // 4,095 characters and the LF make exactly 4,096.
  std::string longest(kPasswordCapacity - 1, 'p');
  pty.typeOnceQuiet(longest + "\n");
  auto line = readLineNoEcho(pty.slave());
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(line->view(), longest);
}
