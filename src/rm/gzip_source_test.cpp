// SPDX-License-Identifier: Apache-2.0
#include "rm/gzip_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

// Makes one complete gzip member from `text`, so joining two results gives a body of two members.
std::string gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // Room for the worst case, so that a single deflate call with Z_FINISH can reach Z_STREAM_END.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused tail. Left in place, its zero bytes would be taken for the start of another
  // member and fail to decode.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What a whole read gave: the decoded text, or the error that replaces any text gathered before
// it.
struct Drained {
  Result<std::string> text;
  std::size_t largestPiece = 0;
};

Drained drain(const std::string& coded) {
  BufferSource source(coded);
  GzipSource gz(source);
  Drained out{std::string()};
  for (;;) {
    auto piece = gz.next();
    if (!piece) {
      out.text = fail(piece.error());
      return out;
    }
    // An empty piece is the end of the body, not a pause.
    if (piece->empty()) return out;
    out.largestPiece = std::max(out.largestPiece, piece->size());
    out.text->append(*piece);
  }
}

TEST(GzipSource, Decodes) {
  const std::string listing = R"({"apps":{"app":[{"id":"application_1"}]}})";
  const std::pair<std::string, std::string> cases[] = {
      {gzip(listing), listing},
      {gzip("{\"apps\":") + gzip("null}"), "{\"apps\":null}"},  // members one after another
      {gzip(""), ""},
      {"", ""},
  };
  for (const auto& [coded, want] : cases) {
    auto got = drain(coded);
    ASSERT_TRUE(got.text) << got.text.error().message();
    EXPECT_EQ(*got.text, want);
  }
}

TEST(GzipSource, FailsOnBadData) {
  std::string good = gzip(R"({"apps":null})");
  std::string corrupt = good;
  // XOR with a nonzero value is sure to change the byte, so the damage shows either in the deflate
  // data or in the checksum.
  corrupt[good.size() / 2] ^= 0x55;
  // The two cuts end inside the 8-byte trailer and inside the 10-byte header, so both are
  // truncation within a member. The last two inputs have bytes that start no gzip header, one
  // after a good member and one at once.
  for (const auto& coded : {good.substr(0, good.size() - 3), good.substr(0, 5), corrupt,
                            good + "trailing", std::string(R"({"apps":null})")}) {
    auto got = drain(coded);
    ASSERT_FALSE(got.text) << *got.text;
    EXPECT_EQ(got.text.error().message().rfind("gzip: ", 0), 0u) << got.text.error().message();
  }
}

TEST(GzipSource, HighRatioBodyComesOutInBoundedPieces) {
  // 32 MiB of spaces, which takes at least 512 output pieces of 64 KiB.
  const std::string big(32 << 20, ' ');
  auto got = drain(gzip(big));
  ASSERT_TRUE(got.text) << got.text.error().message();
  EXPECT_EQ(got.text->size(), big.size());
  EXPECT_LE(got.largestPiece, 64u * 1024);
}

TEST(GzipSource, ReadFailureIsReturnedUnchanged) {
  class Failing : public ChunkSource {
   public:
    Result<std::string_view> next() override {
      return fail("context deadline exceeded", ErrorKind::kDeadlineExceeded);
    }
  } failing;
  // The first next() has no input yet, so it reads the source before it inflates anything and no
  // gzip error can come first.
  GzipSource gz(failing);
  auto piece = gz.next();
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().kind(), ErrorKind::kDeadlineExceeded);
}

}  // namespace
