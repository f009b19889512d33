// Shared pieces of the stream tool's tests: media files made by ffmpeg once
// per test binary, runs of the built qrvn.avtool, and what ffprobe (the
// library's own reader, a program apart from ours) sees in a file.
//
// ctest runs every test case as its own process, so the media live in a
// directory beside the test binary and are made under a file lock by the
// first case that needs them; later cases and later runs reuse them.
#ifndef QRVN_TESTS_AVTOOL_AVTOOL_TEST_MEDIA_H
#define QRVN_TESTS_AVTOOL_AVTOOL_TEST_MEDIA_H

#include <stdint.h>

#include <string>
#include <vector>

namespace avtooltest {

enum class Media {
  kMp4,            // 3 s, 320x240 at 25 fps, H.264 (B-frames, GOP 25) + AAC 48 kHz
  kTs,             // the same as MPEG-TS (ADTS audio)
  kNoKeyTs,        // video only, MPEG-TS, the first 3 packets dropped: 22 non-key packets lead
  kVideoOnlyMp4,   // kMp4 without audio
  kCameraMp4,      // like kMp4 without B-frames, as cameras stream it
};

// Path of the file, made when missing; empty when ffmpeg failed (the reason
// is on standard error).
std::string mediaFile(Media media);

// Runs a program (PATH searched) with its standard output written to
// outPath; the exit status, or -1 when it did not exit normally (killed
// after budgetMs).
int runProgram(const std::vector<std::string>& argv, const std::string& outPath, int budgetMs = 60000);

struct ToolRun {
  int exitStatus = -1;  // -1: did not exit normally
  std::string written;  // standard output as written, colour sequences included
  std::string out;      // the same without its colour sequences
};

// Runs qrvn.avtool with args; its output goes through the file outPath.
ToolRun runAvtool(const std::vector<std::string>& args, const std::string& outPath, int budgetMs = 60000);
// Runs qrvn.avtool with args and its standard output on a terminal.
ToolRun runAvtoolOnTerminal(const std::vector<std::string>& args, int budgetMs = 60000);

// The messages of the "### Error: " and "### Warning: " blocks in out, in
// order, each with its "Error: " / "Warning: " word.
std::vector<std::string> problems(const std::string& out);

// The lines of a text without their line ends.
std::vector<std::string> lines(const std::string& text);

struct ProbePacket {
  int stream = -1;
  bool hasPts = false;
  bool hasDts = false;
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
  int size = 0;
  bool key = false;
};

struct ProbeStream {
  std::string codecType;  // "video", "audio"
  std::string codecName;  // "h264", "aac"
  int timeBaseNum = 0;
  int timeBaseDen = 1;
};

struct Probe {
  bool ok = false;
  double duration = 0;  // of the container, seconds
  std::vector<ProbeStream> streams;
  std::vector<ProbePacket> packets;
};

// ffprobe's view of a file; ok false when ffprobe failed or found nothing.
Probe probe(const std::string& file, const std::string& scratchDir);

}  // namespace avtooltest

#endif  // QRVN_TESTS_AVTOOL_AVTOOL_TEST_MEDIA_H
