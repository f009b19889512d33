// qrvn.avtool reading a live RTSP source: GStreamer's RTSP server serving a
// camera-like file on loopback (a free port per test).
#include <gtest/gtest.h>

#include <thread>

#include "tests/avtool/avtool_test_media.h"
#include "tests/sim/rtsp_source.h"
#include "tests/support/test_support.h"

namespace {

using avtooltest::Media;
using avtooltest::Probe;
using avtooltest::ToolRun;

class AvtoolRtspTest : public qrvntest::TempDirTest {
 protected:
  void SetUp() override {
    const std::string media = avtooltest::mediaFile(Media::kCameraMp4);
    ASSERT_FALSE(media.empty());
    std::string err;
    ASSERT_EQ(0, source_.start(media, true, err)) << err;
  }
  qrvnsim::RtspSource source_;
};

// The source ends its stream when its file ends: exit 0 and a valid file,
// with every stamp sane although the first video packet had none (it used
// to become the origin, and the subtraction overflowed).
TEST_F(AvtoolRtspTest, StreamEndFinishesTheFiles) {
  const std::string out = tmp_.file("cam.mp4");
  ToolRun r = avtooltest::runAvtool({"-i", source_.url(), "-fix", "0", "-mav", out, "-lav", tmp_.file("all.log")},
                                    tmp_.file("tool.out"), 30000);
  ASSERT_EQ(0, r.exitStatus) << r.out;
  EXPECT_TRUE(avtooltest::problems(r.out).empty()) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("### Movie " + out + " finalized\n")) << r.out;

  // The situation the test is about: a first video packet without stamps.
  bool firstVideoUnstamped = false;
  for (const std::string& line : avtooltest::lines(qrvntest::readFile(tmp_.file("all.log")))) {
    if (line[0] != 'V') continue;
    firstVideoUnstamped = line.find("orpts=-9223372036854775808") != std::string::npos;
    break;
  }
  EXPECT_TRUE(firstVideoUnstamped);

  Probe p = avtooltest::probe(out, tmp_.path());
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(2u, p.streams.size());
  EXPECT_EQ("h264", p.streams[0].codecName);
  EXPECT_EQ("aac", p.streams[1].codecName);
  EXPECT_NEAR(3.0, p.duration, 0.2);
  for (const avtooltest::ProbePacket& pkt : p.packets) {
    const avtooltest::ProbeStream& s = p.streams[pkt.stream];
    EXPECT_GE(pkt.pts, 0);
    EXPECT_LT(static_cast<double>(pkt.pts) * s.timeBaseNum / s.timeBaseDen, 3.5);
  }
}

// A source that stops sending (frozen, its sockets still open) ends the tool
// with an error one I/O budget after its last packet; the file written so
// far is finalised and readable.
TEST_F(AvtoolRtspTest, SourceThatStopsSendingEndsWithAnError) {
  const std::string log = tmp_.file("v.log");
  std::thread freezer([&] {
    // Freeze the source once the tool has logged some video.
    EXPECT_TRUE(qrvntest::waitUntil([&] { return avtooltest::lines(qrvntest::readFile(log)).size() >= 10; }, 20000));
    source_.pause();
  });
  const std::string out = tmp_.file("cam.mkv");
  ToolRun r = avtooltest::runAvtool({"-i", source_.url(), "-lv", log, "-mv", out}, tmp_.file("tool.out"), 30000);
  freezer.join();
  EXPECT_EQ(255, r.exitStatus) << r.out;
  EXPECT_EQ(std::vector<std::string>{"Error: No packet from the input for 5000 ms"}, avtooltest::problems(r.out))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("### Movie " + out + " finalized\n")) << r.out;
  Probe p = avtooltest::probe(out, tmp_.path());
  ASSERT_TRUE(p.ok);
  EXPECT_GE(p.packets.size(), 10u);
}

}  // namespace
