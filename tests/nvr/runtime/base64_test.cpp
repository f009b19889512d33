// Base64 codec and bit packing.
#include "nvr/runtime/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string encoded(const std::string& raw) {
  std::string out = "junk";
  EXPECT_EQ(0, base64Codec.encodeVector(raw, out));
  return out;
}

TEST(Base64, KnownTexts) {
  struct Case {
    const char* raw;
    const char* text;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, encoded(c.raw)) << c.raw;
    Bytes out = {9, 9};
    ASSERT_EQ(0, base64Codec.decode(c.text, out)) << c.text;
    EXPECT_EQ(std::string(c.raw), std::string(out.begin(), out.end())) << c.text;
  }
  // Every byte value and both ends of the alphabet.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string text = encoded(all);
  EXPECT_EQ("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", text.substr(0, 44));
  EXPECT_EQ("+/w==", text.substr(text.size() - 5));
}

TEST(Base64, RoundTripsEveryLengthUpTo300) {
  for (int len = 0; len <= 300; ++len) {
    Bytes raw(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) raw[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + len);
    std::string text = "junk";
    ASSERT_EQ(0, base64Codec.encode(raw.data(), len, text));
    ASSERT_EQ(static_cast<size_t>((len + 2) / 3 * 4), text.size()) << len;
    int expectedPads = len % 3 == 0 ? 0 : 3 - len % 3;
    size_t pads = text.size() - (text.find_last_not_of('=') + 1);
    EXPECT_EQ(static_cast<size_t>(expectedPads), pads) << len;
    int decodedLen = -1;
    ASSERT_EQ(0, base64Codec.lengthOutput(text, decodedLen));
    EXPECT_EQ(len, decodedLen);
    Bytes back;
    ASSERT_EQ(0, base64Codec.decode(text, back));
    EXPECT_EQ(raw, back) << len;
  }
}

TEST(Base64, InvalidLengthFailsWithTwoErrorsAndKeepsOutput) {
  Bytes out = {1, 2, 3};
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, base64Codec.decode("Zm9vY", out));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ((Bytes{1, 2, 3}), out);
  size_t first = log.find(" in nvr/base64:");
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_NE(std::string::npos, log.find("Invalid Base64 data\n")) << log;
  EXPECT_GT(log.find("lengthOutput failure\n"), log.find("Invalid Base64 data\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("ALL THREADS SIGNALED")) << log;
}

TEST(Base64, PaddingDecidesLength) {
  struct Case {
    const char* text;
    size_t bytes;
  } cases[] = {{"", 0}, {"QQ==", 1}, {"QUI=", 2}, {"QUJD", 3}, {"====", 1}, {"A===", 1}};
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_EQ(0, base64Codec.decode(c.text, out)) << c.text;
    EXPECT_EQ(c.bytes, out.size()) << c.text;
  }
}

// Text from the controller may hold any byte: every byte value decodes to a
// defined value, the output never grows past the computed length (ASan
// watches the writes), and decoding is deterministic.
TEST(Base64, BytesOutsideTheAlphabetStayInBounds) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string texts[] = {std::string(4, c), std::string(2, c) + "==",
                                 std::string(3, c) + "=", std::string(8, c)};
    for (const std::string& text : texts) {
      Bytes out;
      ASSERT_EQ(0, base64Codec.decode(text, out)) << b;
      int n = -1;
      ASSERT_EQ(0, base64Codec.lengthOutput(text, n));
      EXPECT_EQ(static_cast<size_t>(n), out.size()) << b;
      Bytes again;
      base64Codec.decode(text, again);
      EXPECT_EQ(out, again) << b;
    }
  }
  // A byte from 0x80 is indexed by its unsigned value, not a negative char.
  Bytes high;
  ASSERT_EQ(0, base64Codec.decode("\xff\x80\xfe\x81", high));
  EXPECT_EQ((Bytes{0, 0, 0}), high);
}

TEST(PackBits, MostSignificantBitFirst) {
  struct Case {
    Bytes grid;
    Bytes packed;
  } cases[] = {
      {{}, {}},
      {{1, 1, 1, 1, 1, 1, 1, 1}, {0xFF}},
      {{1, 0, 0, 0, 0, 0, 0, 0, 1}, {0x80, 0x80}},
      {{2, 255, 0}, {0xC0}},
      {{0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0}, {0x01, 0x40}},
  };
  for (const Case& c : cases) {
    Bytes packed = {7, 7, 7};
    packBits(c.grid, packed);
    EXPECT_EQ(c.packed, packed) << c.grid.size();
  }
}

TEST(UnpackBits, TakesTheFirstCells) {
  struct Case {
    Bytes packed;
    int cells;
    Bytes grid;
  } cases[] = {
      {{0xA0}, 8, {1, 0, 1, 0, 0, 0, 0, 0}},
      {{0xA0}, 3, {1, 0, 1}},
      {{0xA0}, 20, {1, 0, 1, 0, 0, 0, 0, 0}},
      {{0xA0}, 0, {}},
      {{0xA0}, -4, {}},
      {{}, 8, {}},
      {{0x01, 0x80}, 9, {0, 0, 0, 0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    Bytes grid;
    unpackBits(c.packed, c.cells, grid);
    EXPECT_EQ(c.grid, grid) << c.cells;
  }
}

TEST(PackBits, RoundTripsOddCellCounts) {
  for (int n : {1, 3, 7, 9, 15, 17, 63, 65, 255, 1201}) {
    Bytes grid(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) grid[static_cast<size_t>(i)] = (i * 7 + n) % 3 == 0 ? 1 : 0;
    Bytes packed;
    packBits(grid, packed);
    ASSERT_EQ(static_cast<size_t>((n + 7) / 8), packed.size());
    Bytes back;
    unpackBits(packed, n, back);
    EXPECT_EQ(grid, back) << n;
    // The low bits that no cell fills stay clear.
    if (n % 8 != 0) {
      EXPECT_EQ(0u, packed.back() & ((1u << (8 - n % 8)) - 1)) << n;
    }
  }
}

}  // namespace
