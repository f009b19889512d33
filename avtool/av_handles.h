// Owners of the FFmpeg objects the stream tool holds, each released by the
// library's own call when its scope ends.
#ifndef QRVN_AVTOOL_AV_HANDLES_H
#define QRVN_AVTOOL_AV_HANDLES_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

// A packet (av_packet_alloc); its data references are dropped with it.
class AutoPacket {
 public:
  AutoPacket() : pkt_(av_packet_alloc()) {}
  ~AutoPacket() { av_packet_free(&pkt_); }
  AutoPacket(const AutoPacket&) = delete;
  AutoPacket& operator=(const AutoPacket&) = delete;
  AVPacket* get() const { return pkt_; }

 private:
  AVPacket* pkt_;
};

// An opened input (avformat_open_input); closed with avformat_close_input.
// Before the open, holds the context that avformat_alloc_context made.
class AutoInputContext {
 public:
  AutoInputContext() : ctx_(avformat_alloc_context()) {}
  ~AutoInputContext() { avformat_close_input(&ctx_); }
  AutoInputContext(const AutoInputContext&) = delete;
  AutoInputContext& operator=(const AutoInputContext&) = delete;
  AVFormatContext* get() const { return ctx_; }
  // For avformat_open_input, which frees the context on failure and nulls it.
  AVFormatContext** address() { return &ctx_; }

 private:
  AVFormatContext* ctx_;
};

// An output context (avformat_alloc_output_context2) with the file it opened
// (avio_open), closed and freed together.
class AutoOutputContext {
 public:
  AutoOutputContext() = default;
  ~AutoOutputContext() { reset(); }
  AutoOutputContext(const AutoOutputContext&) = delete;
  AutoOutputContext& operator=(const AutoOutputContext&) = delete;
  AVFormatContext* get() const { return ctx_; }
  AVFormatContext** address() { return &ctx_; }
  void reset() {
    if (ctx_ == nullptr) return;
    if (!(ctx_->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
    ctx_ = nullptr;
  }

 private:
  AVFormatContext* ctx_ = nullptr;
};

// A bitstream filter context (av_bsf_alloc).
class AutoBsf {
 public:
  AutoBsf() = default;
  ~AutoBsf() { av_bsf_free(&ctx_); }
  AutoBsf(const AutoBsf&) = delete;
  AutoBsf& operator=(const AutoBsf&) = delete;
  AVBSFContext* get() const { return ctx_; }
  AVBSFContext** address() { return &ctx_; }

 private:
  AVBSFContext* ctx_ = nullptr;
};

// The library's network layer (avformat_network_init), released at scope end.
class AutoNetworkLayer {
 public:
  AutoNetworkLayer() { avformat_network_init(); }
  ~AutoNetworkLayer() { avformat_network_deinit(); }
  AutoNetworkLayer(const AutoNetworkLayer&) = delete;
  AutoNetworkLayer& operator=(const AutoNetworkLayer&) = delete;
};

#endif  // QRVN_AVTOOL_AV_HANDLES_H
