// The writer keeps, per output stream, the input stream it copies, the first
// PTS seen (the origin every later stamp is rebased to; the DTS when the
// first stamped packet has no PTS) and the integer
// factors that move stamps from the input's time base to the one the
// container chose while writing its header. Stamps that are missing
// (AV_NOPTS_VALUE, as on the first packets of an RTSP source) are never taken
// as the origin and pass through untouched; the library fills them in.
// Rebasing saturates instead of overflowing, and rescaling multiplies in 128
// bits, so hostile stamps give clamped values, never undefined arithmetic.
#include "avtool/movie_writer.h"

#include "avtool/av_handles.h"
#include "avtool/common.h"

namespace avtool {

namespace {

const char* const kAacFilterName = "aac_adtstoasc";

// One output stream and the input stream it copies.
struct Track {
  const AVStream* in = nullptr;
  AVStream* out = nullptr;
  int outIndex = -1;
  bool haveFirstPts = false;
  int64_t firstPts = 0;
  bool rescale = false;
  int64_t multiplier = 1;
  int64_t divisor = 1;
};

// value - origin, raised to 0 when negative; missing stays missing.
int64_t rebase(int64_t value, int64_t origin) {
  if (value == AV_NOPTS_VALUE) return value;
  int64_t r;
  if (__builtin_sub_overflow(value, origin, &r)) return value < origin ? 0 : INT64_MAX;
  return r < 0 ? 0 : r;
}

// value * multiplier / divisor truncated toward zero, clamped to the range
// of valid stamps; missing stays missing.
int64_t rescale(int64_t value, int64_t multiplier, int64_t divisor) {
  if (value == AV_NOPTS_VALUE) return value;
  __int128 r = static_cast<__int128>(value) * multiplier / divisor;
  if (r > INT64_MAX) return INT64_MAX;
  if (r <= INT64_MIN) return INT64_MIN + 1;
  return static_cast<int64_t>(r);
}

}  // namespace

int ioInterruptCheck(void* opaque) {
  const struct timespec* stamp = static_cast<const struct timespec*>(opaque);
  struct timespec now;
  monotonicNow(now);
  return elapsedMs(*stamp, now) > kIoBudgetMs ? 1 : 0;
}

struct MovieWriter::Rep {
  std::string fileName;
  Track video;
  Track audio;
  AutoOutputContext output;
  AutoBsf aacFilter;
  bool filterAudio = false;
  struct timespec stamp = {0, 0};
  bool opened = false;

  int open(const AVStream* inVideo, const AVStream* inAudio, int (*interrupt)(void*), bool aac);
  int addStream(Track& track, const AVStream* in, int outIndex, const char* missingMessage);
  void computeRescale(Track& track);
  int filter(AVPacket* pkt);
  void finalize();
};

int MovieWriter::Rep::addStream(Track& track, const AVStream* in, int outIndex, const char* missingMessage) {
  track.in = in;
  track.outIndex = outIndex;
  track.out = avformat_new_stream(output.get(), nullptr);
  if (track.out == nullptr) {
    AVTOOL_ERROR("avformat_new_stream failure");
    return -1;
  }
  if (track.out->codecpar == nullptr) {
    AVTOOL_ERROR(missingMessage);
    return -1;
  }
  if (avcodec_parameters_copy(track.out->codecpar, in->codecpar) < 0) {
    AVTOOL_ERROR("avcodec_get_context_defaults3 failure");
    return -1;
  }
  // The input container's tag means nothing in another container; the muxer
  // picks its own from the codec id.
  track.out->codecpar->codec_tag = 0;
  // No reorder delay announced: the muxer then stamps a packet that arrives
  // without time stamps (the first packets of an RTSP source) itself
  // instead of refusing it.
  if (track.out->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) track.out->codecpar->video_delay = 0;
  track.out->time_base = in->time_base;
  track.out->r_frame_rate = in->r_frame_rate;
  track.out->avg_frame_rate = in->avg_frame_rate;
  return 0;
}

void MovieWriter::Rep::computeRescale(Track& track) {
  if (track.out == nullptr || av_cmp_q(track.out->time_base, track.in->time_base) == 0) return;
  if (track.in->time_base.den <= 0 || track.out->time_base.num <= 0) return;
  track.rescale = true;
  track.multiplier = static_cast<int64_t>(track.in->time_base.num) * track.out->time_base.den;
  track.divisor = static_cast<int64_t>(track.in->time_base.den) * track.out->time_base.num;
}

int MovieWriter::Rep::open(const AVStream* inVideo, const AVStream* inAudio, int (*interrupt)(void*),
                           bool aac) {
  if ((inVideo == nullptr || inVideo->codecpar == nullptr) && (inAudio == nullptr || inAudio->codecpar == nullptr)) {
    AVTOOL_ERROR("Invalid input" << kFatalSuffix);
    return -1;
  }
  if (avformat_alloc_output_context2(output.address(), nullptr, nullptr, fileName.c_str()) < 0 ||
      output.get() == nullptr) {
    AVTOOL_ERROR("avformat_alloc_output_context2 failure");
    return -1;
  }
  AVFormatContext* oc = output.get();
  oc->interrupt_callback.callback = interrupt;
  oc->interrupt_callback.opaque = &stamp;
  monotonicNow(stamp);

  const AVBitStreamFilter* bsf = av_bsf_get_by_name(kAacFilterName);
  if (bsf == nullptr || av_bsf_alloc(bsf, aacFilter.address()) < 0) {
    AVTOOL_ERROR("Bitstream filter " << kAacFilterName << " not found");
    return -1;
  }
  if (inVideo != nullptr && addStream(video, inVideo, 0, "avVidCdcCtxOut is NULL") != 0) return -1;
  if (inAudio != nullptr && addStream(audio, inAudio, inVideo != nullptr ? 1 : 0, "avAudCdcCtxOut is NULL") != 0) {
    return -1;
  }

  if (!(oc->oformat->flags & AVFMT_NOFILE) && avio_open(&oc->pb, fileName.c_str(), AVIO_FLAG_WRITE) < 0) {
    AVTOOL_ERROR("avio_open failure");
    return -1;
  }
  if (avformat_write_header(oc, nullptr) < 0) {
    AVTOOL_ERROR("avformat_write_header failure");
    return -1;
  }
  // The header may have changed the streams' time bases.
  computeRescale(video);
  computeRescale(audio);

  // The filter learns the audio parameters only now, in the time base the
  // packets will carry when they reach it.
  if (aac && audio.out != nullptr) {
    AVBSFContext* f = aacFilter.get();
    if (avcodec_parameters_copy(f->par_in, audio.in->codecpar) < 0) {
      AVTOOL_ERROR("Bitstream filter " << kAacFilterName << " not found");
      return -1;
    }
    f->time_base_in = audio.out->time_base;
    if (av_bsf_init(f) < 0) {
      AVTOOL_ERROR("Bitstream filter " << kAacFilterName << " not found");
      return -1;
    }
    filterAudio = true;
  }
  LOG_INFO("### Movie " << fileName << " opened for writing");
  return 0;
}

int MovieWriter::Rep::filter(AVPacket* pkt) {
  if (av_bsf_send_packet(aacFilter.get(), pkt) < 0 || av_bsf_receive_packet(aacFilter.get(), pkt) < 0) {
    AVTOOL_ERROR("Failed to apply bitstream filter " << kAacFilterName);
    return -1;
  }
  return 0;
}

void MovieWriter::Rep::finalize() {
  if (!opened) return;
  monotonicNow(stamp);
  if (av_write_trailer(output.get()) < 0) {
    AVTOOL_ERROR("av_write_trailer failure");
    return;
  }
  output.reset();
  LOG_INFO("### Movie " << fileName << " finalized");
}

MovieWriter::MovieWriter(const std::string& fileName, const AVStream* inVideo, const AVStream* inAudio,
                         int (*interrupt)(void*), bool aacFilter)
    : rep_(new Rep) {
  rep_->fileName = fileName;
  rep_->opened = rep_->open(inVideo, inAudio, interrupt, aacFilter) == 0;
}

MovieWriter::~MovieWriter() {
  rep_->finalize();
  delete rep_;
}

bool MovieWriter::isOpened() const { return rep_->opened; }

int MovieWriter::writePacket(AVPacket* pkt) {
  Rep& r = *rep_;
  if (!r.opened) return -1;
  bool isVideo = r.video.in != nullptr && pkt->stream_index == r.video.in->index;
  Track& track = isVideo ? r.video : r.audio;
  if (track.out == nullptr) return -1;

  if (!track.haveFirstPts && (pkt->pts != AV_NOPTS_VALUE || pkt->dts != AV_NOPTS_VALUE)) {
    track.haveFirstPts = true;
    track.firstPts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  }
  if (track.haveFirstPts) {
    pkt->pts = rebase(pkt->pts, track.firstPts);
    pkt->dts = rebase(pkt->dts, track.firstPts);
  }
  pkt->stream_index = track.outIndex;
  if (track.rescale) {
    pkt->pts = rescale(pkt->pts, track.multiplier, track.divisor);
    pkt->dts = rescale(pkt->dts, track.multiplier, track.divisor);
    pkt->duration = rescale(pkt->duration, track.multiplier, track.divisor);
  }
  if (!isVideo && r.filterAudio && r.filter(pkt) != 0) return -1;

  monotonicNow(r.stamp);
  if (av_interleaved_write_frame(r.output.get(), pkt) < 0) {
    AVTOOL_ERROR("av_interleaved_write_frame failure");
    return -1;
  }
  return 0;
}

}  // namespace avtool
