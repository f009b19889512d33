// MovieWriter: a stream copy of the tool's input video stream, its audio
// stream, or both, into one media file whose container the library picks
// from the file name's extension. Packets are not decoded: each one is
// rebased to its stream's first time stamp, rescaled to the container's time
// base with precomputed integer factors, and (with the AAC flag) passed
// through the "aac_adtstoasc" bitstream filter, which turns ADTS-framed AAC
// (as MPEG-TS and RTSP carry it) into the raw frames plus AudioSpecificConfig
// that MP4 needs. Destroying an opened writer finalises the file.
//
// ioInterruptCheck is the time-out the tool installs on its input and every
// writer's output: the library polls it during blocking I/O and gives up once
// more than kIoBudgetMs passed since the stamp it watches was last set.
//
// One thread: the tool's.
#ifndef QRVN_AVTOOL_MOVIE_WRITER_H
#define QRVN_AVTOOL_MOVIE_WRITER_H

#include <time.h>

#include <string>

struct AVPacket;
struct AVStream;

namespace avtool {

const double kIoBudgetMs = 5000.0;

// The library's interrupt callback: opaque points at a struct timespec
// (monotonic). 1 (abort) when more than kIoBudgetMs passed since it, else 0.
int ioInterruptCheck(void* opaque);

class MovieWriter {
 public:
  // Makes fileName with a copy of inVideo and/or inAudio (either may be null,
  // not both; video is output stream 0, audio 1 behind video and 0 alone) and
  // writes its header. interrupt is installed on the output with the
  // writer's own time stamp, set before each write. isOpened() tells whether
  // everything succeeded; the failure is logged.
  MovieWriter(const std::string& fileName, const AVStream* inVideo, const AVStream* inAudio,
              int (*interrupt)(void*), bool aacFilter);
  // Writes the trailer and closes the file when opened.
  ~MovieWriter();
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  bool isOpened() const;

  // Writes one packet of the input video stream (stream_index equal to its
  // index) or else of the audio stream. The packet's stream index, stamps,
  // duration and (filtered audio) data are changed in place and its data
  // reference passes to the library: the packet is left blank. 0, or -1
  // when not opened, the packet belongs to no stream of this file or the
  // filter or the library fails (logged).
  int writePacket(AVPacket* pkt);

 private:
  struct Rep;
  Rep* const rep_;
};

}  // namespace avtool

#endif  // QRVN_AVTOOL_MOVIE_WRITER_H
