// Packet log lines and the time-stamp repair of "-fix 1".
#include "avtool/packet_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace {

TEST(AvtoolPacketLineTest, VideoAndAudioLinesHaveFixedColumns) {
  avtool::PacketFields v;
  v.video = true;
  v.id = 5;
  v.key = true;
  v.pts = 18000;
  v.seconds = avtool::stampSeconds(v.pts, 1, 90000);
  v.dts = 14400;
  v.originalPts = -9223372036854775807LL - 1;
  v.originalDts = 14400;
  v.duration = 3600;
  v.size = 1234;
  EXPECT_EQ(
      "V packet_id=00000000000000000005   key=1   at=            0.20   pts=     18000   dts=     14400"
      "   orpts=-9223372036854775808   ordts=     14400   dur= 3600   size=1234\n",
      avtool::packetLine(v));

  avtool::PacketFields a;
  a.video = false;
  a.id = 123;
  a.pts = -1024;
  a.seconds = avtool::stampSeconds(a.pts, 1, 48000);
  a.dts = -1024;
  a.originalPts = -1024;
  a.originalDts = -1024;
  a.duration = 1024;
  a.size = 7;
  EXPECT_EQ(
      "A packet_id=00000000000000000123           at=           -0.02   pts=     -1024   dts=     -1024"
      "   orpts=     -1024   ordts=     -1024   dur= 1024   size=7\n",
      avtool::packetLine(a));
}

TEST(AvtoolPacketLineTest, AHugeTimeWidensTheLineInsteadOfCuttingIt) {
  avtool::PacketFields f;
  f.seconds = 1e300;
  f.size = 42;
  const std::string line = avtool::packetLine(f);
  EXPECT_GT(line.size(), 300u);
  EXPECT_EQ("   size=42\n", line.substr(line.size() - 11));
}

TEST(AvtoolRepairTest, StampsBecomeMonotonicAndEachChangeIsLogged) {
  const int64_t kNoStamp = -9223372036854775807LL - 1;  // the library's missing stamp
  struct Case {
    int64_t lastDts, lastPts, dts, pts;
    int64_t wantDts, wantPts;
    std::string log;
  } cases[] = {
      {-1, -1, -2, -1, 0, 0, "P: Negative DTS=-2, assigning=0\nP: Negative PTS=-1, assigning=0\n"},
      {100, 100, 100, 200, 101, 200, "P: Non-monotonic DTS=100 <= 100, assigning=101\n"},
      {100, 100, 150, 120, 150, 150, "P: PTS=120 < DTS=150, setting PTS=DTS\n"},
      {100, 130, 101, 140, 101, 140, ""},
      {3600, 7200, kNoStamp, kNoStamp, 3601, 7201,
       "P: Negative DTS=-9223372036854775808, assigning=3601\nP: Negative PTS=-9223372036854775808, assigning=7201\n"},
      {10, 10, 5, -3, 11, 11,
       "P: Non-monotonic DTS=5 <= 10, assigning=11\nP: Negative PTS=-3, assigning=11\n"},
      {INT64_MAX, 0, 1, 5, INT64_MAX, INT64_MAX,
       "P: Non-monotonic DTS=1 <= 9223372036854775807, assigning=9223372036854775807\n"
       "P: PTS=5 < DTS=9223372036854775807, setting PTS=DTS\n"},
  };
  for (const Case& c : cases) {
    avtool::LastStamps last;
    last.dts = c.lastDts;
    last.pts = c.lastPts;
    int64_t dts = c.dts;
    int64_t pts = c.pts;
    std::string log;
    {
      qrvntest::LogCapture capture;
      avtool::repairStamps("P", dts, pts, last);
      log = capture.text();
    }
    EXPECT_EQ(c.wantDts, dts) << c.dts;
    EXPECT_EQ(c.wantPts, pts) << c.pts;
    EXPECT_EQ(c.wantDts, last.dts);
    EXPECT_EQ(c.wantPts, last.pts);
    EXPECT_EQ(c.log, log) << c.dts;
  }
}

}  // namespace
