// The tool's run on one thread. Its objects are members declared in the
// order that makes their destruction the order the tool ends in: the writers
// finalised (video only, audio only, then audio and video; the packet logs
// are closed on the way), then the input closed and the network layer
// released. An early return after a failure therefore ends exactly like the
// end of the input.
//
// Reading: the input's interrupt stamp is set before every read, so the
// library gives up a blocked read after the I/O budget. A failed read that is
// not the end of the input and carries no I/O error on a byte context (a
// network source hands no byte context) is tried again, but only while the
// input has delivered a packet within the same budget; and a read that the
// check had to cut ends the run after its packet, if it still returned one.
// So a source that stopped sending ends the tool with an error one budget
// after its last packet instead of holding it forever.
#include "avtool/stream_tool.h"

#include <errno.h>
#include <fcntl.h>

#include <memory>

#include "avtool/av_handles.h"
#include "avtool/common.h"
#include "avtool/movie_writer.h"
#include "avtool/packet_log.h"
#include "nvr/runtime/auto_fd.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace avtool {

namespace {

// A packet log: truncated at open, each line written through at once so the
// file is complete up to the last handled packet even when the tool is
// stopped.
class PacketLogFile {
 public:
  int open(const std::string& path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd_.get() >= 0 ? 0 : -1;
  }
  // Failures are not reported: the log only describes the run.
  void writeLine(const std::string& line) {
    size_t done = 0;
    while (fd_.get() >= 0 && done < line.size()) {
      ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  AutoFd fd_;
};

// What the tool keeps per input stream it handles.
struct StreamState {
  AVStream* stream = nullptr;
  int64_t count = 0;  // packets handled so far, dropped ones included; the next packet's id
  LastStamps last;    // for the repair
  double time = 0;    // of the latest packet, seconds
  PacketLogFile log;  // -lv or -la
  std::unique_ptr<MovieWriter> writer;  // -mv or -ma
};

class StreamTool {
 public:
  explicit StreamTool(const AvtoolOptions& options) : o_(options) {}
  int run();

 private:
  int openInput();
  int makeWriters();
  int openLogs();
  int readPackets();
  int reportStall();
  int handlePacket(AVPacket* pkt, StreamState& s);
  int writeToMedia(AVPacket* pkt, MovieWriter* both, MovieWriter* single, const char* failure);

  const AvtoolOptions& o_;
  AutoNetworkLayer network_;
  struct timespec inputStamp_ = {0, 0};  // read by ioInterruptCheck during input I/O
  AutoInputContext input_;
  std::unique_ptr<MovieWriter> avWriter_;
  StreamState audio_;
  StreamState video_;
  AutoPacket packet_;
  AutoPacket copy_;  // the second writer's reference to the same packet
  PacketLogFile avLog_;
  bool hasAudio_ = false;
  bool waitingForKey_ = true;
};

int StreamTool::openInput() {
  if (input_.get() == nullptr) {
    AVTOOL_ERROR("avformat_alloc_context failure");
    return -1;
  }
  input_.get()->interrupt_callback.callback = ioInterruptCheck;
  input_.get()->interrupt_callback.opaque = &inputStamp_;
  // Opening and reading the stream information share one budget.
  monotonicNow(inputStamp_);
  if (avformat_open_input(input_.address(), o_.input.c_str(), nullptr, nullptr) < 0) {
    AVTOOL_ERROR("Couldn't open input video");
    return -1;
  }
  AVFormatContext* ic = input_.get();
  if (avformat_find_stream_info(ic, nullptr) < 0) {
    AVTOOL_ERROR("avformat_find_stream_info failed");
    return -1;
  }
  if (o_.verbose != 0) av_dump_format(ic, 0, o_.input.c_str(), 0);

  int videoIndex = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (videoIndex < 0) {
    AVTOOL_ERROR("Couldn't find input video stream");
    return -1;
  }
  int audioIndex = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  hasAudio_ = audioIndex >= 0;
  if (!hasAudio_) LOG_INFO("### Audio stream not found");

  if (ic->streams == nullptr) {
    AVTOOL_ERROR("No input video streams found");
    return -1;
  }
  video_.stream = ic->streams[videoIndex];
  if (video_.stream == nullptr) {
    AVTOOL_ERROR("Input video stream is NULL");
    return -1;
  }
  if (hasAudio_) {
    audio_.stream = ic->streams[audioIndex];
    if (audio_.stream == nullptr) {
      AVTOOL_ERROR("Input audio stream is NULL");
      return -1;
    }
  }
  if (video_.stream->codecpar == nullptr) {
    AVTOOL_ERROR("Input video decoder context is NULL");
    return -1;
  }
  if (hasAudio_ && audio_.stream->codecpar == nullptr) {
    AVTOOL_ERROR("Input audio decoder context is NULL");
    return -1;
  }
  // The time base of the video codec as the stream information found it
  // (for H.264 a tick is half a frame period).
  const AVRational codecBase = av_stream_get_codec_timebase(video_.stream);
  LOG_INFO("### Video width=" << video_.stream->codecpar->width << ", height=" << video_.stream->codecpar->height
                              << ", FPS_base=" << codecBase.num << "/" << codecBase.den);
  return 0;
}

int StreamTool::makeWriters() {
  if (o_.mediaAv.given) {
    avWriter_.reset(new MovieWriter(o_.mediaAv.path, video_.stream, audio_.stream, ioInterruptCheck, o_.aacFilter));
    if (!avWriter_->isOpened()) {
      AVTOOL_ERROR("Failed to open audio+video media output");
      return -1;
    }
  }
  if (o_.mediaVideo.given) {
    video_.writer.reset(new MovieWriter(o_.mediaVideo.path, video_.stream, nullptr, ioInterruptCheck, o_.aacFilter));
    if (!video_.writer->isOpened()) {
      AVTOOL_ERROR("Failed to open video media output");
      return -1;
    }
  }
  if (o_.mediaAudio.given) {
    if (!hasAudio_) {
      AVTOOL_WARN("Media file for audio specified, but no audio stream found in the source");
    } else {
      audio_.writer.reset(new MovieWriter(o_.mediaAudio.path, nullptr, audio_.stream, ioInterruptCheck, o_.aacFilter));
      if (!audio_.writer->isOpened()) {
        AVTOOL_ERROR("Failed to open audio media output");
        return -1;
      }
    }
  }
  return 0;
}

int StreamTool::openLogs() {
  if (o_.logAv.given && avLog_.open(o_.logAv.path) != 0) {
    AVTOOL_ERROR("Failed to open log for audio+video");
    return -1;
  }
  if (o_.logVideo.given && video_.log.open(o_.logVideo.path) != 0) {
    AVTOOL_ERROR("Failed to open log for video");
    return -1;
  }
  if (o_.logAudio.given) {
    if (!hasAudio_) {
      AVTOOL_WARN("Log file for audio specified, but no audio stream found in the source");
    } else if (audio_.log.open(o_.logAudio.path) != 0) {
      AVTOOL_ERROR("Failed to open log for audio");
      return -1;
    }
  }
  return 0;
}

int StreamTool::writeToMedia(AVPacket* pkt, MovieWriter* both, MovieWriter* single, const char* failure) {
  // The second writer gets its own reference, taken before the first writer
  // rebases the packet and hands its data to the library.
  if (single != nullptr && av_packet_ref(copy_.get(), pkt) < 0) {
    AVTOOL_ERROR(failure);
    return -1;
  }
  int rc = 0;
  if (both != nullptr) rc = both->writePacket(pkt);
  if (rc == 0 && single != nullptr) rc = single->writePacket(copy_.get());
  av_packet_unref(copy_.get());
  if (rc != 0) {
    AVTOOL_ERROR(failure);
    return -1;
  }
  return 0;
}

int StreamTool::handlePacket(AVPacket* pkt, StreamState& s) {
  const bool video = &s == &video_;
  const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  if (video && key) waitingForKey_ = false;
  const int64_t originalPts = pkt->pts;
  const int64_t originalDts = pkt->dts;
  if (o_.fix == 1) {
    const std::string prefix = std::string(video ? "### Video packet " : "### Audio packet ") +
                               (video && key ? "(KEY) " : "") + "id=" + std::to_string(s.count);
    if (video && waitingForKey_) {
      LOG_INFO(prefix << ": dropping due to missing key frame");
      return 0;
    }
    repairStamps(prefix, pkt->dts, pkt->pts, s.last);
  }
  s.time = stampSeconds(pkt->pts, s.stream->time_base.num, s.stream->time_base.den);

  PacketFields f;
  f.video = video;
  f.id = s.count;
  f.key = key;
  f.seconds = s.time;
  f.pts = pkt->pts;
  f.dts = pkt->dts;
  f.originalPts = originalPts;
  f.originalDts = originalDts;
  f.duration = pkt->duration;
  f.size = pkt->size;
  const std::string line = packetLine(f);
  avLog_.writeLine(line);
  s.log.writeLine(line);
  return writeToMedia(pkt, avWriter_.get(), s.writer.get(),
                      video ? "Failed to write video frame" : "Failed to write audio frame");
}

int StreamTool::readPackets() {
  AVFormatContext* ic = input_.get();
  AVPacket* pkt = packet_.get();
  struct timespec lastPacket;
  monotonicNow(lastPacket);
  for (;;) {
    monotonicNow(inputStamp_);
    int ret = av_read_frame(ic, pkt);
    // A read that the interrupt check had to cut waited the whole budget for
    // the source; whatever it still returned was left over from before.
    const bool readWasCut = ioInterruptCheck(&inputStamp_) != 0;
    if (ret < 0) {
      if (ret == AVERROR_EOF || (ic->pb != nullptr && avio_feof(ic->pb))) break;
      if (ic->pb != nullptr && ic->pb->error != 0) {
        AVTOOL_ERROR("av_read_frame IO error");
        return -1;
      }
      struct timespec now;
      monotonicNow(now);
      if (readWasCut || elapsedMs(lastPacket, now) > kIoBudgetMs) return reportStall();
      continue;
    }
    monotonicNow(lastPacket);
    int rc = 0;
    if (pkt->stream_index == video_.stream->index) {
      rc = handlePacket(pkt, video_);
      ++video_.count;
    } else if (hasAudio_ && pkt->stream_index == audio_.stream->index) {
      rc = handlePacket(pkt, audio_);
      ++audio_.count;
    }
    av_packet_unref(pkt);
    if (rc != 0) return -1;
    if (readWasCut) return reportStall();
    if (o_.frameLimitGiven && video_.count > o_.frameLimit) break;
    if (o_.secondsLimitGiven && (video_.time > o_.secondsLimit || audio_.time > o_.secondsLimit)) break;
  }
  LOG_INFO("### Finished processing input video: " << video_.count << " packets");
  return 0;
}

int StreamTool::reportStall() {
  AVTOOL_ERROR("No packet from the input for " << static_cast<int>(kIoBudgetMs) << " ms");
  return -1;
}

int StreamTool::run() {
  if (openInput() != 0 || makeWriters() != 0) return kExitFailure;
  if (packet_.get() == nullptr || copy_.get() == nullptr) {
    AVTOOL_ERROR("av_packet_alloc failure");
    return kExitFailure;
  }
  if (openLogs() != 0) return kExitFailure;
  LOG_INFO("### Started processing input video packets");
  return readPackets() == 0 ? 0 : kExitFailure;
}

}  // namespace

int runStreamTool(const AvtoolOptions& options) {
  if (options.verbose != 0) av_log_set_level(AV_LOG_DEBUG);
  StreamTool tool(options);
  return tool.run();
}

}  // namespace avtool
