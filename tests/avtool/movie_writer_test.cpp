// MovieWriter against real inputs: files ffmpeg made, read through the
// library, written by the writer and read back by ffprobe.
#include "avtool/movie_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "avtool/av_handles.h"
#include "nvr/runtime/common.h"
#include "tests/avtool/avtool_test_media.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using avtooltest::Media;

// An input file opened with its stream information read.
class Input {
 public:
  explicit Input(const std::string& path) {
    ok_ = !path.empty() && avformat_open_input(ctx_.address(), path.c_str(), nullptr, nullptr) == 0 &&
          avformat_find_stream_info(ctx_.get(), nullptr) >= 0;
  }
  bool ok() const { return ok_; }
  AVStream* stream(AVMediaType type) const {
    int i = av_find_best_stream(ctx_.get(), type, -1, -1, nullptr, 0);
    return i < 0 ? nullptr : ctx_.get()->streams[i];
  }
  // Calls each(packet) for every packet until it returns false or the input ends.
  void forEachPacket(const std::function<bool(AVPacket*)>& each) {
    AutoPacket pkt;
    while (av_read_frame(ctx_.get(), pkt.get()) >= 0) {
      bool more = each(pkt.get());
      av_packet_unref(pkt.get());
      if (!more) break;
    }
  }

 private:
  AutoInputContext ctx_;
  bool ok_ = false;
};

class MovieWriterTest : public qrvntest::TempDirTest {};

TEST_F(MovieWriterTest, InterruptCheckAbortsOnlyAfterTheBudget) {
  struct timespec stamp;
  monotonicNow(stamp);
  EXPECT_EQ(0, avtool::ioInterruptCheck(&stamp));
  stamp.tv_sec -= 4;
  EXPECT_EQ(0, avtool::ioInterruptCheck(&stamp));
  stamp.tv_sec -= 2;
  EXPECT_EQ(1, avtool::ioInterruptCheck(&stamp));
}

TEST_F(MovieWriterTest, WritersThatCannotOpenLogWhyAndFinalizeNothing) {
  Input in(avtooltest::mediaFile(Media::kMp4));
  ASSERT_TRUE(in.ok());
  struct Case {
    std::string file;
    bool video;
    bool audio;
    std::string error;
  } cases[] = {
      {tmp_.file("out.unknownext"), true, true, "avformat_alloc_output_context2 failure"},
      {tmp_.file("out.mp4"), false, false, "Invalid input ALL THREADS SIGNALED TO TERMINATE"},
      {tmp_.file("no/such/dir/out.mp4"), true, true, "avio_open failure"},
  };
  for (const Case& c : cases) {
    std::string log;
    {
      qrvntest::LogCapture capture;
      {
        avtool::MovieWriter writer(c.file, c.video ? in.stream(AVMEDIA_TYPE_VIDEO) : nullptr,
                                   c.audio ? in.stream(AVMEDIA_TYPE_AUDIO) : nullptr, avtool::ioInterruptCheck, true);
        EXPECT_FALSE(writer.isOpened()) << c.file;
        AutoPacket pkt;
        EXPECT_EQ(-1, writer.writePacket(pkt.get()));
      }
      log = capture.text();
    }
    EXPECT_NE(std::string::npos, log.find("### Error: " + c.error + "\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("opened for writing")) << log;
    EXPECT_EQ(std::string::npos, log.find("finalized")) << log;
  }
}

// An audio-only writer takes every packet it gets as audio, into stream 0.
TEST_F(MovieWriterTest, AudioOnlyWriterWritesStreamZero) {
  Input in(avtooltest::mediaFile(Media::kTs));
  ASSERT_TRUE(in.ok());
  AVStream* audio = in.stream(AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(nullptr, audio);
  const std::string out = tmp_.file("audio.mp4");
  int written = 0;
  std::string log;
  {
    qrvntest::LogCapture capture;
    {
      avtool::MovieWriter writer(out, nullptr, audio, avtool::ioInterruptCheck, true);
      ASSERT_TRUE(writer.isOpened());
      in.forEachPacket([&](AVPacket* pkt) {
        if (pkt->stream_index != audio->index) return true;
        EXPECT_EQ(0, writer.writePacket(pkt));
        EXPECT_EQ(nullptr, pkt->data);  // the data went to the library
        ++written;
        return true;
      });
    }
    log = capture.text();
  }
  EXPECT_EQ("### Movie " + out + " opened for writing\n### Movie " + out + " finalized\n", log);
  avtooltest::Probe p = avtooltest::probe(out, tmp_.path());
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(1u, p.streams.size());
  EXPECT_EQ("aac", p.streams[0].codecName);
  EXPECT_EQ(static_cast<size_t>(written), p.packets.size());
  ASSERT_FALSE(p.packets.empty());
  EXPECT_EQ(0, p.packets[0].stream);
  EXPECT_EQ(0, p.packets[0].pts);
}

// MPEG-TS stamps (1/90000) written into Matroska (1/1000): rebased to the
// first PTS, DTS below it raised to 0, then divided by 90 and truncated.
TEST_F(MovieWriterTest, StampsAreRebasedAndRescaledWithIntegers) {
  Input in(avtooltest::mediaFile(Media::kTs));
  ASSERT_TRUE(in.ok());
  AVStream* video = in.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(nullptr, video);
  ASSERT_EQ(90000, video->time_base.den);
  const std::string out = tmp_.file("video.mkv");
  std::vector<int64_t> wantPts;
  {
    qrvntest::LogCapture quiet;
    avtool::MovieWriter writer(out, video, nullptr, avtool::ioInterruptCheck, false);
    ASSERT_TRUE(writer.isOpened());
    int64_t first = AV_NOPTS_VALUE;
    in.forEachPacket([&](AVPacket* pkt) {
      if (pkt->stream_index != video->index) return true;
      if (first == AV_NOPTS_VALUE) first = pkt->pts;
      int64_t rebased = pkt->pts - first < 0 ? 0 : pkt->pts - first;
      wantPts.push_back(rebased * 1 * 1000 / (90000 * 1));
      EXPECT_EQ(0, writer.writePacket(pkt));
      return true;
    });
  }
  avtooltest::Probe p = avtooltest::probe(out, tmp_.path());
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(1u, p.streams.size());
  EXPECT_EQ(1000, p.streams[0].timeBaseDen);
  ASSERT_EQ(wantPts.size(), p.packets.size());
  for (size_t i = 0; i < wantPts.size(); ++i) EXPECT_EQ(wantPts[i], p.packets[i].pts) << "packet " << i;
}

// The first packets of an RTSP source carry no stamps. They must not become
// the origin: subtracting the library's missing-stamp value overflowed and
// made every later stamp garbage.
TEST_F(MovieWriterTest, PacketsWithoutStampsNeitherSetTheOriginNorGetRebased) {
  Input in(avtooltest::mediaFile(Media::kCameraMp4));
  ASSERT_TRUE(in.ok());
  AVStream* video = in.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(nullptr, video);
  const std::string out = tmp_.file("camera.mp4");
  int index = 0;
  int64_t firstStamped = AV_NOPTS_VALUE;
  {
    qrvntest::LogCapture quiet;
    avtool::MovieWriter writer(out, video, nullptr, avtool::ioInterruptCheck, true);
    ASSERT_TRUE(writer.isOpened());
    in.forEachPacket([&](AVPacket* pkt) {
      if (pkt->stream_index != video->index) return true;
      if (index++ == 0) {
        pkt->pts = AV_NOPTS_VALUE;
        pkt->dts = AV_NOPTS_VALUE;
      } else if (firstStamped == AV_NOPTS_VALUE) {
        firstStamped = pkt->pts;
      }
      EXPECT_EQ(0, writer.writePacket(pkt)) << "packet " << index - 1;
      return true;
    });
  }
  avtooltest::Probe p = avtooltest::probe(out, tmp_.path());
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(static_cast<size_t>(index), p.packets.size());
  const double seconds = static_cast<double>(p.streams[0].timeBaseNum) / p.streams[0].timeBaseDen;
  int64_t previous = -1;
  for (const avtooltest::ProbePacket& pkt : p.packets) {
    EXPECT_GE(pkt.dts, previous);
    EXPECT_GE(pkt.pts, 0);
    EXPECT_LT(pkt.pts * seconds, 3.5);
    previous = pkt.dts;
  }
  EXPECT_NEAR(3.0, p.duration, 0.1);
}

}  // namespace
