// qrvn.avtool run as a program on ffmpeg-made files: its packet logs against
// ffprobe's view of the same file, its limits and repairs, its media files
// read back by ffprobe, its command-line errors, and damaged inputs.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/avtool/avtool_test_media.h"
#include "tests/support/test_support.h"

namespace {

using avtooltest::Media;
using avtooltest::Probe;
using avtooltest::ProbePacket;
using avtooltest::ToolRun;
using Words = std::vector<std::string>;

const std::string kFatal = " ALL THREADS SIGNALED TO TERMINATE";

class AvtoolRunTest : public qrvntest::TempDirTest {
 protected:
  ToolRun run(const Words& args) { return avtooltest::runAvtool(args, tmp_.file("tool.out")); }
  std::vector<std::string> logLines(const std::string& name) {
    return avtooltest::lines(qrvntest::readFile(tmp_.file(name)));
  }
};

// One packet log line split into its fields; the widths are part of the
// pattern.
struct LoggedPacket {
  bool parsed = false;
  char kind = '?';
  long long id = -1;
  int key = -1;  // -1: audio (blank key field)
  double at = 0;
  long long pts = 0, dts = 0, orpts = 0, ordts = 0, dur = 0, size = 0;
};

LoggedPacket parseLine(const std::string& line) {
  static const std::regex kLine(
      R"(([VA]) packet_id=(\d{20})(?:   key=([01])|        )   at=([ \-0-9.]{16})   pts=([ \-0-9]{10})   )"
      R"(dts=([ \-0-9]{10})   orpts=([ \-0-9]{10})   ordts=([ \-0-9]{10})   dur=([ \-0-9]{5})   size=(\d+))");
  std::smatch m;
  LoggedPacket p;
  if (!std::regex_match(line, m, kLine)) return p;
  p.parsed = true;
  p.kind = m[1].str()[0];
  p.id = std::stoll(m[2].str());
  p.key = m[3].matched ? std::stoi(m[3].str()) : -1;
  p.at = std::stod(m[4].str());
  p.pts = std::stoll(m[5].str());
  p.dts = std::stoll(m[6].str());
  p.orpts = std::stoll(m[7].str());
  p.ordts = std::stoll(m[8].str());
  p.dur = std::stoll(m[9].str());
  p.size = std::stoll(m[10].str());
  return p;
}

// Every packet of the file, in the library's order, logged as ffprobe sees
// it: key flag, stamps, duration, size, per-stream ids and the time of the
// PTS with two decimals.
TEST_F(AvtoolRunTest, PacketLogMatchesFfprobe) {
  const std::string input = avtooltest::mediaFile(Media::kMp4);
  ASSERT_FALSE(input.empty());
  ToolRun r = run({"-i", input, "-lav", tmp_.file("all.log"), "-lv", tmp_.file("v.log"), "-la", tmp_.file("a.log")});
  ASSERT_EQ(0, r.exitStatus) << r.out;
  EXPECT_TRUE(avtooltest::problems(r.out).empty()) << r.out;

  Probe probe = avtooltest::probe(input, tmp_.path());
  ASSERT_TRUE(probe.ok);
  ASSERT_EQ(2u, probe.streams.size());
  const std::vector<std::string> all = logLines("all.log");
  ASSERT_EQ(probe.packets.size(), all.size());
  std::vector<std::string> wantVideo;
  std::vector<std::string> wantAudio;
  long long ids[2] = {0, 0};
  for (size_t i = 0; i < all.size(); ++i) {
    const ProbePacket& want = probe.packets[i];
    const avtooltest::ProbeStream& stream = probe.streams[want.stream];
    const bool video = stream.codecType == "video";
    LoggedPacket got = parseLine(all[i]);
    ASSERT_TRUE(got.parsed) << all[i];
    EXPECT_EQ(video ? 'V' : 'A', got.kind) << all[i];
    EXPECT_EQ(ids[want.stream]++, got.id) << all[i];
    EXPECT_EQ(video ? (want.key ? 1 : 0) : -1, got.key) << all[i];
    EXPECT_EQ(want.pts, got.pts) << all[i];
    EXPECT_EQ(want.dts, got.dts) << all[i];
    EXPECT_EQ(want.pts, got.orpts) << all[i];
    EXPECT_EQ(want.dts, got.ordts) << all[i];
    EXPECT_EQ(want.duration, got.dur) << all[i];
    EXPECT_EQ(want.size, got.size) << all[i];
    char at[32];
    snprintf(at, sizeof(at), "%.2f", static_cast<double>(want.pts) * stream.timeBaseNum / stream.timeBaseDen);
    EXPECT_DOUBLE_EQ(std::stod(at), got.at) << all[i];
    (video ? wantVideo : wantAudio).push_back(all[i]);
  }
  EXPECT_EQ(wantVideo, logLines("v.log"));
  EXPECT_EQ(wantAudio, logLines("a.log"));
  // The codec's time base: H.264 counts two ticks per frame, so 25 fps is 1/50.
  EXPECT_NE(std::string::npos, r.out.find("### Video width=320, height=240, FPS_base=1/50\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("### Finished processing input video: " + std::to_string(ids[0]) +
                                          " packets\n"))
      << r.out;
}

// "-nf 1" handles one video packet more than the limit.
TEST_F(AvtoolRunTest, FrameLimitStopsAfterOneMorePacket) {
  ToolRun r = run({"-i", avtooltest::mediaFile(Media::kVideoOnlyMp4), "-nf", "1", "-lv", tmp_.file("v.log")});
  ASSERT_EQ(0, r.exitStatus) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("### Finished processing input video: 2 packets\n")) << r.out;
  EXPECT_EQ(2u, logLines("v.log").size());
}

// "-ns 1": the packet whose time first passes one second is the last one.
TEST_F(AvtoolRunTest, SecondsLimitStopsAfterThePacketPastIt) {
  ToolRun r = run({"-i", avtooltest::mediaFile(Media::kVideoOnlyMp4), "-ns", "1", "-lv", tmp_.file("v.log")});
  ASSERT_EQ(0, r.exitStatus) << r.out;
  const std::vector<std::string> log = logLines("v.log");
  ASSERT_FALSE(log.empty());
  for (size_t i = 0; i + 1 < log.size(); ++i) EXPECT_LE(parseLine(log[i]).at, 1.0) << log[i];
  EXPECT_GT(parseLine(log.back()).at, 1.0) << log.back();
}

// Leading packets before the first key frame: with "-fix 1" dropped and
// logged, still taking ids; with "-fix 0" logged and written like the rest.
TEST_F(AvtoolRunTest, FixDropsVideoBeforeTheFirstKeyFrame) {
  const std::string input = avtooltest::mediaFile(Media::kNoKeyTs);
  const int kLeading = 22;  // GOP 25, the first 3 packets removed
  ToolRun fixed = run({"-i", input, "-fix", "1", "-lv", tmp_.file("fixed.log"), "-mv", tmp_.file("fixed.mp4")});
  ASSERT_EQ(0, fixed.exitStatus) << fixed.out;
  for (int id = 0; id < kLeading; ++id) {
    EXPECT_NE(std::string::npos,
              fixed.out.find("### Video packet id=" + std::to_string(id) + ": dropping due to missing key frame\n"))
        << id;
  }
  EXPECT_EQ(std::string::npos, fixed.out.find("id=" + std::to_string(kLeading) + ": dropping")) << fixed.out;
  const std::vector<std::string> log = logLines("fixed.log");
  ASSERT_FALSE(log.empty());
  LoggedPacket first = parseLine(log[0]);
  EXPECT_EQ(kLeading, first.id);
  EXPECT_EQ(1, first.key);
  Probe written = avtooltest::probe(tmp_.file("fixed.mp4"), tmp_.path());
  ASSERT_TRUE(written.ok);
  EXPECT_EQ(log.size(), written.packets.size());
  ASSERT_FALSE(written.packets.empty());
  EXPECT_TRUE(written.packets[0].key);

  ToolRun plain = run({"-i", input, "-fix", "0", "-lv", tmp_.file("plain.log")});
  ASSERT_EQ(0, plain.exitStatus) << plain.out;
  EXPECT_EQ(std::string::npos, plain.out.find("dropping")) << plain.out;
  const std::vector<std::string> all = logLines("plain.log");
  EXPECT_EQ(log.size() + kLeading, all.size());
  EXPECT_EQ(0, parseLine(all.at(0)).id);
  EXPECT_EQ(0, parseLine(all.at(0)).key);
}

// MPEG-TS with ADTS audio remuxed into MP4 (through the AAC filter) and
// Matroska, together with the video-only and audio-only files of the same run.
TEST_F(AvtoolRunTest, TsRemuxesIntoMp4AndMkv) {
  const std::string input = avtooltest::mediaFile(Media::kTs);
  Probe source = avtooltest::probe(input, tmp_.path());
  ASSERT_TRUE(source.ok);
  for (const std::string type : {"mp4", "mkv"}) {
    SCOPED_TRACE(type);
    const std::string av = tmp_.file("av." + type);
    const std::string v = tmp_.file("v." + type);
    const std::string a = tmp_.file("a." + type);
    ToolRun r = run({"-i", input, "-mav", av, "-mv", v, "-ma", a});
    ASSERT_EQ(0, r.exitStatus) << r.out;
    EXPECT_EQ(type == "mp4", r.out.find("### Enabled AAC ADTS to ASC bitstream filter\n") != std::string::npos);
    // Finalised in the order video, audio, then audio and video.
    const size_t vDone = r.out.find("### Movie " + v + " finalized\n");
    const size_t aDone = r.out.find("### Movie " + a + " finalized\n");
    const size_t avDone = r.out.find("### Movie " + av + " finalized\n");
    ASSERT_NE(std::string::npos, avDone) << r.out;
    EXPECT_LT(vDone, aDone);
    EXPECT_LT(aDone, avDone);

    struct Want {
      std::string file;
      std::vector<std::string> codecs;
    } wants[] = {{av, {"h264", "aac"}}, {v, {"h264"}}, {a, {"aac"}}};
    for (const Want& w : wants) {
      Probe out = avtooltest::probe(w.file, tmp_.path());
      ASSERT_TRUE(out.ok) << w.file;
      ASSERT_EQ(w.codecs.size(), out.streams.size()) << w.file;
      for (size_t s = 0; s < w.codecs.size(); ++s) EXPECT_EQ(w.codecs[s], out.streams[s].codecName) << w.file;
      EXPECT_NEAR(source.duration, out.duration, 0.1) << w.file;
      // Per stream: starts at 0, decode stamps never go back, and time moves on.
      for (size_t s = 0; s < out.streams.size(); ++s) {
        int64_t firstPts = -1;
        int64_t lastDts = INT64_MIN;
        int64_t maxPts = -1;
        for (const ProbePacket& p : out.packets) {
          if (p.stream != static_cast<int>(s)) continue;
          if (firstPts < 0) firstPts = p.pts;
          if (p.hasDts) {
            EXPECT_GE(p.dts, lastDts) << w.file;
            lastDts = p.dts;
          }
          maxPts = std::max(maxPts, p.pts);
        }
        EXPECT_EQ(0, firstPts) << w.file << " stream " << s;
        EXPECT_GT(maxPts, 0) << w.file << " stream " << s;
      }
    }
  }
}

TEST_F(AvtoolRunTest, InputWithoutAudioOnlyWarnsForAudioOutputs) {
  ToolRun r = run({"-i", avtooltest::mediaFile(Media::kVideoOnlyMp4), "-ma", tmp_.file("a.mp4"), "-la",
                   tmp_.file("a.log"), "-lav", tmp_.file("all.log")});
  ASSERT_EQ(0, r.exitStatus) << r.out;
  EXPECT_EQ((Words{"Warning: Media file for audio specified, but no audio stream found in the source",
                   "Warning: Log file for audio specified, but no audio stream found in the source"}),
            avtooltest::problems(r.out));
  EXPECT_NE(std::string::npos, r.out.find("### Audio stream not found\n"));
  EXPECT_EQ(75u, logLines("all.log").size());
}

TEST_F(AvtoolRunTest, FailuresEndWithStatus255AndTheirError) {
  const std::string mp4 = avtooltest::mediaFile(Media::kMp4);
  const std::string audioOnly = tmp_.file("audio_only.m4a");
  ASSERT_EQ(0, avtooltest::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", mp4, "-vn", "-c", "copy", audioOnly},
                                      "/dev/null"));
  struct Case {
    Words args;
    Words problems;
  } cases[] = {
      {{"-i"}, {"Error: -i option must be specified" + kFatal}},
      {{"-i", mp4, "-nf", "0"}, {"Error: -nf option must be positive if specified" + kFatal}},
      {{"-i", mp4, "-fix", "2"}, {"Error: -fix option must be either 0 or 1" + kFatal}},
      // The text alone, without the input or the library's reason.
      {{"-i", tmp_.file("missing.mp4")}, {"Error: Couldn't open input video"}},
      {{"-i", tmp_.path()}, {"Error: Couldn't open input video"}},
      {{"-i", audioOnly}, {"Error: Couldn't find input video stream"}},
      {{"-i", mp4, "-mav", tmp_.file("out.unknownext")},
       {"Error: avformat_alloc_output_context2 failure", "Error: Failed to open audio+video media output"}},
      {{"-i", mp4, "-mv", tmp_.file("no/dir/v.mkv")}, {"Error: avio_open failure", "Error: Failed to open video media output"}},
      {{"-i", mp4, "-lav", tmp_.file("no/dir/all.log")}, {"Error: Failed to open log for audio+video"}},
      {{"-i", mp4, "-lv", tmp_.path()}, {"Error: Failed to open log for video"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    ToolRun r = run(c.args);
    EXPECT_EQ(255, r.exitStatus) << shown << "\n" << r.out;
    EXPECT_EQ(c.problems, avtooltest::problems(r.out)) << shown;
  }
}

// The whole usage text, in white into a file and on a terminal alike.
TEST_F(AvtoolRunTest, UsageForNoArgumentsOrHelp) {
  const std::string usage =
      "H.264 stream dump and analysis utility\n"
      "Usage: qrvn.avtool  options\n"
      "  -i   <s>    (mandatory) video source (rtsp, file)\n"
      "  -nf  <i>    [inf] video frames to capture before termination\n"
      "  -ns  <i>    [inf] seconds to capture before termination\n"
      "  -mav <s>    [none] output media file: audio and video\n"
      "  -ma  <s>    [none] output media file: audio only\n"
      "  -mv  <s>    [none] output media file: video only\n"
      "  -lav <s>    [none] output log file: audio and video\n"
      "  -la  <s>    [none] output log file: audio only\n"
      "  -lv  <s>    [none] output log file: video only\n"
      "  -fix <0|1>  [0] fix PTS and DTS problems\n"
      "  -v <0|1>    [0] verbose\n";
  for (const Words& args : {Words{}, Words{"-h"}, Words{"--help"}}) {
    const struct {
      const char* sink;
      ToolRun r;
    } runs[] = {{"file", run(args)}, {"terminal", avtooltest::runAvtoolOnTerminal(args)}};
    for (const auto& each : runs) {
      EXPECT_EQ(0, each.r.exitStatus) << each.sink;
      EXPECT_EQ("\x1b[1m\x1b[37m" + usage + "\x1b[0m", each.r.written) << each.sink;
    }
  }
}

// Damaged files never crash the tool: it ends with 0 or 255, and under the
// sanitizers any memory error in our code would end it with a signal. One
// test per damage, so that they run in parallel.
struct Damage {
  const char* name;
  std::string (*apply)(const std::string&);
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class AvtoolDamagedFileTest : public AvtoolRunTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(AvtoolDamagedFileTest, EndsCleanly) {
  const Damage& d = GetParam();
  for (Media media : {Media::kMp4, Media::kTs}) {
    const std::string path = avtooltest::mediaFile(media);
    const std::string data = qrvntest::readFile(path);
    ASSERT_GT(data.size(), 10000u) << path;
    const std::string ext = path.substr(path.rfind('.'));
    const std::string damaged = tmp_.file("damaged" + ext);
    ASSERT_TRUE(qrvntest::writeFile(damaged, d.apply(data)));
    for (const char* fix : {"0", "1"}) {
      ToolRun r = run({"-i", damaged, "-fix", fix, "-lav", tmp_.file("d.log"), "-mav", tmp_.file("d.mp4"), "-ma",
                       tmp_.file("d.mkv")});
      EXPECT_TRUE(r.exitStatus == 0 || r.exitStatus == 255)
          << ext << " " << d.name << " -fix " << fix << ": status " << r.exitStatus << "\n" << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, AvtoolDamagedFileTest,
    ::testing::Values(
        Damage{"Empty", [](const std::string&) { return std::string(); }},
        Damage{"HeaderOnly", [](const std::string& d) { return d.substr(0, 200); }},
        Damage{"CutAt10Percent", [](const std::string& d) { return d.substr(0, d.size() / 10); }},
        Damage{"CutAt50Percent", [](const std::string& d) { return d.substr(0, d.size() / 2); }},
        Damage{"CutAt97Percent", [](const std::string& d) { return d.substr(0, d.size() * 97 / 100); }},
        Damage{"Every97thByteFlipped",
               [](const std::string& d) {
                 std::string x = d;
                 for (size_t i = 64; i < x.size(); i += 97) x[i] = static_cast<char>(~x[i]);
                 return x;
               }},
        Damage{"MiddleZeroed",
               [](const std::string& d) {
                 std::string x = d;
                 for (size_t i = x.size() / 3; i < x.size() / 2; ++i) x[i] = 0;
                 return x;
               }},
        Damage{"SecondHalfShuffled",
               [](const std::string& d) {
                 std::string x = d;
                 uint32_t seed = 12345;
                 for (size_t i = x.size() / 2; i < x.size(); ++i) {
                   seed = seed * 1103515245u + 12345u;
                   std::swap(x[i], x[x.size() / 2 + seed % (x.size() - x.size() / 2)]);
                 }
                 return x;
               }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
