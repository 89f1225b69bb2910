// SPDX-License-Identifier: Apache-2.0
#include "rm/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test a new directory of its own under /tmp and deletes it with its contents
// afterwards.
class CertDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/ysc-certdir-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    dir_ = path;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Only entry names are examined by isHashedCertDir(), so the certificate can hold anything. The
  // link target is relative and thus resolves inside dir_.
  void add(const std::string& name) {
    std::ofstream(dir_ / "cert.pem") << "x";
    fs::create_symlink("cert.pem", dir_ / name);
  }

  fs::path dir_;
};

TEST_F(CertDir, HashedOnlyWithASubjectHashLink) {
  struct Case {
    std::vector<std::string> names;
    bool hashed;
  };
  const Case cases[] = {
      {{}, false},
      {{"ca-certificates.crt", "Some_Root_CA.pem"}, false},
      {{"ca-certificates.crt", "1a2b3c4d.0"}, true},
      {{"0123abcd.12"}, true},
      {{"1a2b3c4d.r0"}, false},  // a revocation list's link, not a certificate's
      {{"1A2B3C4D.0"}, false},   // OpenSSL writes the hash in lower case
      {{"1a2b3c4.0"}, false},    // seven digits
      {{"1a2b3c4d0"}, false},    // no full stop
      {{"1a2b3c4d."}, false},    // no sequence number
      {{"1a2b3c4d.0.pem"}, false},
      {{"1a2b3c4g.0"}, false},
  };
  for (const Case& c : cases) {
    // One matching link is enough for true, so a link left from an earlier case would spoil the
    // later ones that expect false.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::string listed;
    for (const std::string& name : c.names) {
      add(name);
      listed += name + " ";
    }
    EXPECT_EQ(isHashedCertDir(dir_), c.hashed) << listed;
  }
}

// opendir() fails for all three paths, which has to read as "not hashed" and not as an error.
TEST_F(CertDir, MissingOrNotADirectoryIsNotHashed) {
  EXPECT_FALSE(isHashedCertDir(dir_ / "missing"));
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(isHashedCertDir(dir_ / "file"));
  EXPECT_FALSE(isHashedCertDir(""));
}

}  // namespace
