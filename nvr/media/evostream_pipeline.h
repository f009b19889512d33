// A camera's stream pipelines in the media server: channels 0 to 3, each
// with its shared pull, its shared live HLS output, its RTMP viewers and its
// chunked recordings (one HLS output per folder).
//
// Nothing is sent when an entry is built; a channel's pull is made by its
// first user and removed with its last. The RTMP viewers keep a count of
// their own, so a close without a matching open fails instead of releasing
// a reference that the live HLS output or a recording holds.
//
// Locking: an entry has no lock (its pipelines and feed names never change
// after construction). Per channel the live HLS counter, the recordings
// mutex and the RTMP mutex are never held together, and each comes before
// the pull counter's mutex. Destruction runs on whichever thread drops the
// last reference and removes, per channel, the recordings (files kept), the
// live HLS output (files deleted) and the pull, in this order.
#ifndef QRVN_NVR_EVOSTREAM_PIPELINE_H
#define QRVN_NVR_EVOSTREAM_PIPELINE_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nvr/media/evostream_entries.h"
#include "nvr/runtime/common_pthread.h"

class Evostream;

constexpr int kEvoChannelCount = 4;

// The RTSP URI the media server pulls for channel: rtsp://[user:password@]
// host:port/live/ch0<channel>_0?quality=5&resolution=0. User and password
// are percent-encoded (all but RFC 3986's unreserved characters), so no
// character of theirs can end the userinfo and point the pull elsewhere.
std::string evoCameraPullUri(const std::string& host, int32_t port, bool useCredentials, const std::string& user,
                             const std::string& password, int channel);
// Percent-encodes every byte but A-Z a-z 0-9 "-" "." "_" "~".
std::string evoPercentEncode(const std::string& text);

class EvoCameraStreamPipeline {
 public:
  EvoCameraStreamPipeline(Evostream* evostream, const std::string& streamName, const std::string& uri,
                          const std::string& liveHlsFolder);
  ~EvoCameraStreamPipeline();
  EvoCameraStreamPipeline(const EvoCameraStreamPipeline&) = delete;
  EvoCameraStreamPipeline& operator=(const EvoCameraStreamPipeline&) = delete;

  int openLiveHLS();
  int closeLiveHLS();
  int openRTMP();
  // -1 ("decRef failure") when no RTMP viewer is open; nothing changes.
  int closeRTMP();
  // chunkLenSec 5..3600; one recording per folder (exact text).
  int openRecordChunked(const std::string& folder, int32_t chunkLenSec, const std::string& playlistType,
                        int32_t playlistLength, int32_t playlistRetention);
  int closeRecordChunked(const std::string& folder);

 private:
  Evostream* const evostream_;
  std::string streamName_;
  RefCntEvoCameraStreamPullEntry pullRef_;
  RefCntEvoCameraStreamHlsEntry liveHls_;
  std::map<std::string, std::shared_ptr<EvoCameraStreamHlsEntry>> chunkedRecordings_;
  AutoMutex chunkedRecordingsMutex_;
  int32_t rtmpRefCount_ = 0;  // RTMP viewers' pull references
  AutoMutex rtmpMutex_;       // guards rtmpRefCount_, before the pull mutex
};

class EvoCameraEntry {
 public:
  // Builds the four pipelines; sends nothing.
  EvoCameraEntry(Evostream* evostream, const std::string& uuid, const std::string& host, int32_t port,
                 bool useCredentials, const std::string& user, const std::string& password,
                 const std::string& liveHlsRoot);
  // Removes what the channels still hold, channel 0 first.
  ~EvoCameraEntry();
  EvoCameraEntry(const EvoCameraEntry&) = delete;
  EvoCameraEntry& operator=(const EvoCameraEntry&) = delete;

  // feedName: uuid + "_live_" + channel. The live HLS files of the feed are
  // in liveHlsRoot/<feedName>.
  int openLiveHLS(int channel, std::string& feedName);
  int closeLiveHLS(int channel);
  int openRTMP(int channel, std::string& feedName);
  int closeRTMP(int channel);
  int openRecordChunked(int channel, const std::string& folder, int32_t chunkLenSec, const std::string& playlistType,
                        int32_t playlistLength, int32_t playlistRetention);
  int closeRecordChunked(int channel, const std::string& folder);

 private:
  // Runs op on the channel's pipeline ("Invalid channel number" outside 0
  // to 3) and logs failureLine when it fails.
  int onPipeline(int channel, const char* failureLine, const std::function<int(EvoCameraStreamPipeline&)>& op);

  Evostream* const evostream_;
  std::vector<std::shared_ptr<EvoCameraStreamPipeline>> pipelines_;
  std::vector<std::string> feedNames_;
};

#endif  // QRVN_NVR_EVOSTREAM_PIPELINE_H
