// Readers of camera answers (see camera_api_parse.h). Words are read with
// istringstream, so a number that does not fit fails or saturates instead of
// wrapping; fields split from a line are checked for count before use.
#include "nvr/camera/camera_api_parse.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <sstream>

#include "nvr/camera/camera_api_impl.h"
#include "nvr/runtime/common.h"

namespace {

const size_t kMotionHeaderBytes = 12;
const uint64_t kLow32 = 0xffffffffULL;

// Index of the last dot before end (npos for the whole text); false when
// there is none or it is the first character.
bool lastDotBefore(const std::string& text, size_t end, size_t& dot) {
  if (end == 0) return false;
  dot = text.rfind('.', end == std::string::npos ? std::string::npos : end - 1);
  return dot != std::string::npos && dot != 0;
}

// Index of the next dot from start; false when there is none or it is the
// last character.
bool nextDotFrom(const std::string& text, size_t start, size_t& dot) {
  dot = text.find('.', start);
  return dot != std::string::npos && dot + 1 != text.size();
}

uint32_t readLe32(const std::vector<unsigned char>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// A whole unsigned decimal text (no sign, no blanks) into value.
bool parseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

bool parseFirmwareVersion(const std::string& text, FirmwareVersion& version) {
  size_t last = 0, second = 0, third = 0;
  if (!lastDotBefore(text, std::string::npos, last) || !lastDotBefore(text, last, second) ||
      !lastDotBefore(text, second, third)) {
    return false;
  }
  std::istringstream field(text.substr(third + 1, second - third - 1));
  int build = 0;
  if (field >> build) version.build = build;
  size_t d1 = 0, d2 = 0, d3 = 0;
  if (!nextDotFrom(text, 0, d1) || !nextDotFrom(text, d1 + 1, d2)) return false;
  version.major = text.substr(d1 + 1, d2 - d1 - 1);
  if (!nextDotFrom(text, d2 + 1, d3)) return false;
  version.minor = text.substr(d2 + 1, d3 - d2 - 1);
  return true;
}

bool parseMacAnswer(const std::string& answer, std::string& mac) {
  if (answer.size() < 17 || answer.size() > 19) return false;
  mac = answer;
  rtrim(mac);
  return true;
}

void parseBoardAnswer(const std::string& answer, std::string& model, std::string& firmware) {
  model.clear();
  firmware.clear();
  std::istringstream words(answer);
  if (words >> model) words >> firmware;
}

int parseSlotAnswer(const std::string& answer, std::vector<std::string>& holder) {
  std::string text = answer;
  rtrim(text);
  if (text == "ok") return 0;
  holder.clear();
  std::istringstream in(text);
  for (std::string line; holder.size() < 3 && std::getline(in, line);) holder.push_back(line);
  holder.resize(3);
  if (holder[0].size() < 4 || holder[0].compare(0, 4, "nvr@") != 0) return -1;
  return 1;
}

size_t motionFileLength(const std::vector<unsigned char>& head) {
  if (head.size() < kMotionHeaderBytes) return 0;
  // Two 32-bit factors cannot overflow 64 bits; a size_t of 32 bits saturates.
  const uint64_t length = kMotionHeaderBytes + static_cast<uint64_t>(readLe32(head, 0)) * readLe32(head, 4);
  return length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length);
}

int parseMotionData(const std::vector<unsigned char>& bytes, MvData& grid) {
  if (bytes.size() < kMotionHeaderBytes) return -1;
  uint32_t cols = readLe32(bytes, 0);
  uint32_t rows = readLe32(bytes, 4);
  uint64_t cells = static_cast<uint64_t>(cols) * rows;
  if (cols > INT_MAX || rows > INT_MAX || bytes.size() < kMotionHeaderBytes + cells) return -1;
  grid.cols = static_cast<int>(cols);
  grid.rows = static_cast<int>(rows);
  grid.cells.assign(bytes.begin() + kMotionHeaderBytes, bytes.begin() + kMotionHeaderBytes + cells);
  return 0;
}

bool parseMemInfo(const std::string& text, int& memUsage, std::string& error) {
  std::istringstream mem(text);
  auto expectWord = [&mem, &error](const char* expected) {
    std::string word;
    mem >> word;
    if (word == expected) return true;
    error = "Unexpected memToken=" + logText(word);
    return false;
  };
  long long total = 0, freeKb = 0;
  if (!expectWord("MemTotal:")) return false;
  mem >> total;
  if (!expectWord("kB") || !expectWord("MemFree:")) return false;
  if (!(mem >> freeKb)) freeKb = -1;
  if (freeKb < 0 || freeKb > total || total == 0) {
    error = "Invalid camera memory values: MemFree=" + std::to_string(freeKb) + ", MemTotal=" + std::to_string(total);
    return false;
  }
  // Sizes past LLONG_MAX / 100 kB would overflow the exact percentage; at
  // such sizes dividing by a hundredth of the total is exact enough.
  const long long used = total - freeKb;
  memUsage = static_cast<int>(used <= LLONG_MAX / 100 ? used * 100 / total : used / (total / 100));
  return true;
}

bool parseProcStat(const std::string& text, CpuTicks& ticks) {
  std::istringstream cpu(text);
  std::string label;
  CpuTicks read;
  if (!(cpu >> label >> read.user >> read.nice >> read.system >> read.idle)) return false;
  ticks.user = read.user & kLow32;
  ticks.nice = read.nice & kLow32;
  ticks.system = read.system & kLow32;
  ticks.idle = read.idle & kLow32;
  return true;
}

bool parseNetDev(const std::string& text, uint64_t& rxBytes, uint64_t& txBytes) {
  std::istringstream net(text);
  std::string line;
  bool found = false;
  while (!found && std::getline(net, line)) found = line.find("eth0") != std::string::npos;
  std::vector<std::string> pieces = splitString(line, " :");
  uint64_t rx = 0, tx = 0;
  if (!found || pieces.size() < 10 || pieces[0] != "eth0" || !parseUnsigned(pieces[1], rx) ||
      !parseUnsigned(pieces[9], tx)) {
    return false;
  }
  rxBytes = rx & kLow32;
  txBytes = tx & kLow32;
  return true;
}
