#include "nvr/media/evostream_pipeline.h"

#include <functional>

#include "nvr/media/evostream_api.h"
#include "nvr/runtime/common.h"

namespace {

const int kMinChunkLenSec = 5;
const int kMaxChunkLenSec = 3600;
const int kAppendingPlaylistLength = 999999;
const char* const kRolling = "rolling";

// The live HLS output of a channel: a short rolling window in its own
// folder, whose files go with it.
EvoHlsParams liveHlsParams(const std::string& streamName, const std::string& folder) {
  EvoHlsParams params;
  params.localStreamNames = streamName;
  params.targetFolder = folder;
  params.keepAlive = true;
  params.overwriteDestination = true;
  params.staleRetentionCount = 3;
  params.cleanupDestination = true;
  params.groupName = streamName;
  params.playlistType = kRolling;
  params.playlistLength = 5;
  params.chunkLength = 1;
  params.chunkOnIdr = true;
  return params;
}

bool validChannel(int channel) {
  if (channel >= 0 && channel < kEvoChannelCount) return true;
  LOG_ERROR("Invalid channel number");
  return false;
}

}  // namespace

std::string evoPercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string evoCameraPullUri(const std::string& host, int32_t port, bool useCredentials, const std::string& user,
                             const std::string& password, int channel) {
  std::string uri = "rtsp://";
  if (useCredentials) uri += evoPercentEncode(user) + ":" + evoPercentEncode(password) + "@";
  return uri + host + ":" + std::to_string(port) + "/live/ch0" + std::to_string(channel) +
         "_0?quality=5&resolution=0";
}

EvoCameraStreamPipeline::EvoCameraStreamPipeline(Evostream* evostream, const std::string& streamName,
                                                 const std::string& uri, const std::string& liveHlsFolder)
    : evostream_(evostream),
      streamName_(streamName),
      pullRef_(evostream, uri, streamName),
      liveHls_(evostream, &pullRef_, liveHlsParams(streamName, liveHlsFolder), true) {}

EvoCameraStreamPipeline::~EvoCameraStreamPipeline() {
  // Recordings first, then the live output: each gives its pull reference
  // back while the pull counter still exists; the pull goes last, whatever
  // RTMP viewers never closed.
  chunkedRecordings_.clear();
}

int EvoCameraStreamPipeline::openLiveHLS() { return liveHls_.addRef(); }

int EvoCameraStreamPipeline::closeLiveHLS() { return liveHls_.decRef(); }

int EvoCameraStreamPipeline::openRTMP() {
  AutoLock lock(rtmpMutex_);
  if (pullRef_.addRef() != 0) return -1;
  ++rtmpRefCount_;
  return 0;
}

int EvoCameraStreamPipeline::closeRTMP() {
  AutoLock lock(rtmpMutex_);
  if (rtmpRefCount_ <= 0) {
    LOG_ERROR("decRef failure");
    return -1;
  }
  if (pullRef_.decRef() != 0) return -1;
  --rtmpRefCount_;
  return 0;
}

int EvoCameraStreamPipeline::openRecordChunked(const std::string& folder, int32_t chunkLenSec,
                                               const std::string& playlistType, int32_t playlistLength,
                                               int32_t playlistRetention) {
  if (chunkLenSec < kMinChunkLenSec || chunkLenSec > kMaxChunkLenSec) {
    LOG_ERROR("Chunk length must be in the range [5,3600]");
    return -1;
  }
  AutoLock lock(chunkedRecordingsMutex_);
  if (chunkedRecordings_.count(folder) != 0) {
    LOG_ERROR("Already recording to " << folder);
    return -1;
  }
  const bool rolling = playlistType == kRolling;
  EvoHlsParams params;
  params.localStreamNames = streamName_;
  params.targetFolder = folder;
  params.keepAlive = true;
  params.overwriteDestination = true;
  params.staleRetentionCount = rolling ? playlistRetention : 0;
  // Never clean the folder on start: a recording restarted into the same
  // folder (new settings, camera re-added, daemon restart) must keep the
  // chunks already recorded there.
  params.cleanupDestination = false;
  params.groupName = "_";
  params.playlistType = playlistType;
  params.playlistLength = rolling ? playlistLength : kAppendingPlaylistLength;
  params.chunkLength = chunkLenSec;
  params.chunkOnIdr = true;
  std::shared_ptr<EvoCameraStreamHlsEntry> entry =
      std::make_shared<EvoCameraStreamHlsEntry>(evostream_, &pullRef_, params, false);
  if (!entry->created()) {
    LOG_ERROR("EvoCameraStreamHlsEntry creation failure");
    return -1;
  }
  chunkedRecordings_[folder] = entry;
  return 0;
}

int EvoCameraStreamPipeline::closeRecordChunked(const std::string& folder) {
  AutoLock lock(chunkedRecordingsMutex_);
  auto it = chunkedRecordings_.find(folder);
  if (it == chunkedRecordings_.end()) {
    LOG_ERROR("Found no recording to " << folder);
    return -1;
  }
  chunkedRecordings_.erase(it);  // removes the output (files kept) under the mutex
  return 0;
}

EvoCameraEntry::EvoCameraEntry(Evostream* evostream, const std::string& uuid, const std::string& host, int32_t port,
                               bool useCredentials, const std::string& user, const std::string& password,
                               const std::string& liveHlsRoot)
    : evostream_(evostream), pipelines_(kEvoChannelCount), feedNames_(kEvoChannelCount) {
  for (int channel = 0; channel < kEvoChannelCount; ++channel) {
    const std::string streamName = uuid + "_live_" + std::to_string(channel);
    pipelines_[channel] = std::make_shared<EvoCameraStreamPipeline>(
        evostream_, streamName, evoCameraPullUri(host, port, useCredentials, user, password, channel),
        liveHlsRoot + "/" + streamName);
    feedNames_[channel] = streamName;
  }
}

EvoCameraEntry::~EvoCameraEntry() {
  feedNames_.clear();
  for (auto& pipeline : pipelines_) pipeline.reset();
}

int EvoCameraEntry::onPipeline(int channel, const char* failureLine,
                               const std::function<int(EvoCameraStreamPipeline&)>& op) {
  if (!validChannel(channel)) return -1;
  if (op(*pipelines_[channel]) != 0) {
    LOG_ERROR(failureLine);
    return -1;
  }
  return 0;
}

int EvoCameraEntry::openLiveHLS(int channel, std::string& feedName) {
  if (onPipeline(channel, "EvoCameraStreamPipeline::openLiveHLS failure",
                 [](EvoCameraStreamPipeline& pipeline) { return pipeline.openLiveHLS(); }) != 0)
    return -1;
  feedName = feedNames_[channel];
  return 0;
}

int EvoCameraEntry::closeLiveHLS(int channel) {
  return onPipeline(channel, "EvoCameraStreamPipeline::closeLiveHLS failure",
                    [](EvoCameraStreamPipeline& pipeline) { return pipeline.closeLiveHLS(); });
}

int EvoCameraEntry::openRTMP(int channel, std::string& feedName) {
  if (onPipeline(channel, "EvoCameraStreamPipeline::openRTMP failure",
                 [](EvoCameraStreamPipeline& pipeline) { return pipeline.openRTMP(); }) != 0)
    return -1;
  feedName = feedNames_[channel];
  return 0;
}

int EvoCameraEntry::closeRTMP(int channel) {
  return onPipeline(channel, "EvoCameraStreamPipeline::closeRTMP failure",
                    [](EvoCameraStreamPipeline& pipeline) { return pipeline.closeRTMP(); });
}

int EvoCameraEntry::openRecordChunked(int channel, const std::string& folder, int32_t chunkLenSec,
                                      const std::string& playlistType, int32_t playlistLength,
                                      int32_t playlistRetention) {
  return onPipeline(channel, "EvoCameraStreamPipeline::openRecordChunked failure",
                    [&](EvoCameraStreamPipeline& pipeline) {
                      return pipeline.openRecordChunked(folder, chunkLenSec, playlistType, playlistLength,
                                                        playlistRetention);
                    });
}

int EvoCameraEntry::closeRecordChunked(int channel, const std::string& folder) {
  return onPipeline(channel, "EvoCameraStreamPipeline::closeRecordChunked failure",
                    [&](EvoCameraStreamPipeline& pipeline) { return pipeline.closeRecordChunked(folder); });
}
