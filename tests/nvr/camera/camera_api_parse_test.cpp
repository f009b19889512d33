// The readers of camera answers on inputs the fuzz targets found
// (fuzz/camera_*_fuzz.cpp), each held here with what it must give.
#include "nvr/camera/camera_api_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvr/runtime/common.h"

namespace {

struct MemCase {
  const char* text;
  bool ok;
  int usage;
};

TEST(CameraApiParseTest, MemoryUseOfHugeSizesStaysAPercentage) {
  const MemCase cases[] = {
      // Found by the fuzzer: the used size times 100 overflowed.
      {"MemTotal: 601844674407370955kB\nMemFree:      0913173\xcb" "364 1615", true, 99},
      {"MemTotal: 9223372036854775807 kB\nMemFree: 0 kB\n", true, 100},
      {"MemTotal: 9223372036854775807 kB\nMemFree: 9223372036854775807 kB\n", true, 0},
      {"MemTotal: 9223372036854775807 kB\nMemFree: 4611686018427387904 kB\n", true, 50},
      {"MemTotal: 92233720368547758 kB\nMemFree: 1 kB\n", true, 99},
      {"MemTotal: 99999999999999999999 kB\nMemFree: 0 kB\n", false, -1},
      {"MemTotal:        126000 kB\nMemFree:         31500 kB\n", true, 75},
  };
  for (const MemCase& c : cases) {
    int usage = -1;
    std::string error;
    EXPECT_EQ(c.ok, parseMemInfo(c.text, usage, error)) << c.text << " " << error;
    EXPECT_EQ(c.usage, usage) << c.text;
  }
}

// The board name and version are the answer's first two words, whatever
// their length: the connect's checks judge them, not their size.
TEST(CameraApiParseTest, BoardAnswerWordsAreTakenWhole) {
  const std::string longWord(100000, 'w');
  const struct {
    std::string answer;
    std::string model, firmware;
  } cases[] = {
      {"Lumo\nLumo.v1.3.0.17000.140101.1200\n", "Lumo", "Lumo.v1.3.0.17000.140101.1200"},
      {"", "", ""},
      {"Lumo", "Lumo", ""},
      {longWord + " " + longWord, longWord, longWord},
      {"Lumo " + longWord, "Lumo", longWord},
      {longWord + "\nLumo.v1.3.0.17000.140101.1200", longWord, "Lumo.v1.3.0.17000.140101.1200"},
      {"Lumo Lumo.v1.3.0.17000.140101.1200 " + longWord, "Lumo", "Lumo.v1.3.0.17000.140101.1200"},
  };
  for (const auto& c : cases) {
    std::string model = "preset", firmware = "preset";
    parseBoardAnswer(c.answer, model, firmware);
    EXPECT_TRUE(c.model == model) << model.size() << " bytes";
    EXPECT_TRUE(c.firmware == firmware) << firmware.size() << " bytes";
  }
}

// A camera text quoted in an error is cut like every log quote.
TEST(CameraApiParseTest, UnexpectedMemoryWordIsQuotedCut) {
  const std::string word(100000, 'm');
  int usage = -1;
  std::string error;
  EXPECT_FALSE(parseMemInfo(word + " 1 kB", usage, error));
  EXPECT_EQ("Unexpected memToken=" + std::string(kLogTextLimit, 'm') + " ... (100000 bytes in all)", error);
}

TEST(CameraApiParseTest, MotionFileLengthComesFromItsHeader) {
  auto head = [](uint32_t cols, uint32_t rows, size_t size) {
    std::vector<unsigned char> bytes(size);
    for (int i = 0; i < 4 && i < static_cast<int>(size); ++i) bytes[i] = (cols >> (8 * i)) & 0xff;
    for (int i = 0; i < 4 && 4 + i < static_cast<int>(size); ++i) bytes[4 + i] = (rows >> (8 * i)) & 0xff;
    return bytes;
  };
  EXPECT_EQ(0u, motionFileLength(head(32, 18, 11))) << "not known before the whole header";
  EXPECT_EQ(588u, motionFileLength(head(32, 18, 12)));
  EXPECT_EQ(12u, motionFileLength(head(0, 0, 12)));
  // The product is taken in 64 bits, never wrapped to a small length.
  EXPECT_EQ(12 + 0xffffffffull * 0xffffffffull, motionFileLength(head(0xffffffffu, 0xffffffffu, 12)));
}

}  // namespace
