// The readers of what a camera answers: the connect's identity and slot
// answers, the motion file and the /proc counter files of the statistics.
// Pure functions of the bytes, kept apart from the SSH I/O so that tests
// and fuzz targets feed them any text. A camera, or anything answering on
// its address, may send any bytes: every reader takes all of them without
// reading out of bounds and refuses what it cannot use.
#ifndef QRVN_NVR_CAMERA_API_PARSE_H
#define QRVN_NVR_CAMERA_API_PARSE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "nvr/camera/camera_api.h"

// The fields of a version text such as Lumo.v1.3.0.17000.140101.1200:
// major "v1", minor "3", build 17000 (-1 when its field is no number).
struct FirmwareVersion {
  std::string major;
  std::string minor;
  int build = -1;
};

// false at the first field the text lacks; version keeps what was parsed.
bool parseFirmwareVersion(const std::string& text, FirmwareVersion& version);

// The answer to reading eth0's address: false unless it is 17 to 19 bytes
// (the address and its line end); mac is the answer without trailing blanks.
bool parseMacAnswer(const std::string& answer, std::string& mac);

// The board name and version answer: its first two words (empty when
// missing), of any length. The command's output cap bounds them, and the
// checks that follow judge them.
void parseBoardAnswer(const std::string& answer, std::string& model, std::string& firmware);

// The management program's answer to a slot claim: 0 for "ok"; 1 when
// another recorder holds the slot (holder gets its three lines: nvrId,
// name, address, empty when missing); -1 for anything else.
int parseSlotAnswer(const std::string& answer, std::vector<std::string>& holder);

// The motion file: a 12-byte header (columns, rows, sequence; little-endian
// 32-bit) and one byte a cell. 0, or -1 when short or its size does not
// fit; the grid is only written on success.
int parseMotionData(const std::vector<unsigned char>& bytes, MvData& grid);
// The whole motion file's length as its header tells it (12 + columns x
// rows), 0 while fewer than 12 bytes are given.
size_t motionFileLength(const std::vector<unsigned char>& head);

// /proc/meminfo: the used memory in percent. false with the reason in error
// ("Unexpected memToken=..." or "Invalid camera memory values: ...").
bool parseMemInfo(const std::string& text, int& memUsage, std::string& error);

// The first line of /proc/stat ("cpu user nice system idle ..."), each
// counter cut to its low 32 bits as the camera's kernel wraps them.
struct CpuTicks {
  uint64_t user = 0, nice = 0, system = 0, idle = 0;
};
bool parseProcStat(const std::string& text, CpuTicks& ticks);

// The "eth0" line of /proc/net/dev: received and sent bytes, cut to their
// low 32 bits. false without such a line or with fields that are no whole
// unsigned numbers.
bool parseNetDev(const std::string& text, uint64_t& rxBytes, uint64_t& txBytes);

#endif  // QRVN_NVR_CAMERA_API_PARSE_H
