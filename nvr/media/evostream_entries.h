// Stream entries: small objects that each own one media server
// configuration (a pull of a camera's RTSP stream, or an HLS output) for as
// long as they live, and the two reference counters that share one
// configuration among its users.
//
// A channel's pull is shared by its live HLS output, its RTMP viewers and
// its chunked recordings: RefCntEvoCameraStreamPullEntry creates it for the
// first user and removes it with the last. Every created HLS output holds
// one pull reference, taken in its constructor and given back once the
// media server has removed the output. RefCntEvoCameraStreamHlsEntry shares
// the live HLS output among the channel's viewers.
//
// Locking: each counter's mutex guards its count and entry and is held
// across the media server requests, so two users of one channel never
// create or remove the same configuration twice. An HLS counter (or the
// pipeline's recording or RTMP mutex) is always taken before the pull
// counter's mutex; the pull counter takes no other lock but the logger's.
// The client's requests are bounded by time-outs, so a hung media server
// fails the request and releases the locks.
#ifndef QRVN_NVR_EVOSTREAM_ENTRIES_H
#define QRVN_NVR_EVOSTREAM_ENTRIES_H

#include <stdint.h>

#include <memory>
#include <string>

#include "nvr/runtime/common_pthread.h"

class Evostream;

// The values of one "createHlsStream" request.
struct EvoHlsParams {
  std::string localStreamNames;
  std::string targetFolder;
  bool keepAlive = true;
  bool overwriteDestination = true;
  int32_t staleRetentionCount = 0;
  bool cleanupDestination = false;
  std::string groupName;
  std::string playlistType;
  int32_t playlistLength = 0;
  int32_t chunkLength = 0;  // seconds
  bool chunkOnIdr = true;
};

// Owns one pull configuration; the destructor removes it when the media
// server had accepted it.
class EvoCameraStreamPullEntry {
 public:
  explicit EvoCameraStreamPullEntry(Evostream* evostream) : evostream_(evostream) {}
  ~EvoCameraStreamPullEntry();
  EvoCameraStreamPullEntry(const EvoCameraStreamPullEntry&) = delete;
  EvoCameraStreamPullEntry& operator=(const EvoCameraStreamPullEntry&) = delete;

  bool created_ = false;
  Evostream* const evostream_;
  int32_t configId_ = 0;
};

// Shares one pull among its users. Idle (count 0, no configuration) or
// active (count >= 1, one created pull).
class RefCntEvoCameraStreamPullEntry {
 public:
  RefCntEvoCameraStreamPullEntry(Evostream* evostream, const std::string& uri, const std::string& localStreamName)
      : evostream_(evostream), uri_(uri), localStreamName_(localStreamName) {}
  // Removes a pull that still exists, whatever the count.
  ~RefCntEvoCameraStreamPullEntry();
  RefCntEvoCameraStreamPullEntry(const RefCntEvoCameraStreamPullEntry&) = delete;
  RefCntEvoCameraStreamPullEntry& operator=(const RefCntEvoCameraStreamPullEntry&) = delete;

  // 0: the caller holds one reference on an accepted pull (created by this
  // call when the counter was idle); -1: the pull was refused, no
  // reference taken, the next call tries again.
  int addRef();
  // 0: one reference given back (the last one removes the pull); -1
  // ("decRef failure") when none was held.
  int decRef();
  int32_t refCount();

 private:
  std::shared_ptr<EvoCameraStreamPullEntry> entry_;
  AutoMutex mutex_;
  int32_t refCount_ = 0;
  Evostream* const evostream_;
  const std::string uri_;
  const std::string localStreamName_;
};

// Owns one HLS output (live HLS or a chunked recording) and one reference
// on the pull it reads.
class EvoCameraStreamHlsEntry {
 public:
  // Takes a pull reference and creates the output; created() tells the
  // outcome. A refused output gives the pull reference back at once.
  EvoCameraStreamHlsEntry(Evostream* evostream, RefCntEvoCameraStreamPullEntry* pullRef,
                          const EvoHlsParams& params, bool removeHlsHdsFiles);
  // Removes the output; only when that succeeds is the pull reference given
  // back (an output that may still be there keeps its pull).
  ~EvoCameraStreamHlsEntry();
  EvoCameraStreamHlsEntry(const EvoCameraStreamHlsEntry&) = delete;
  EvoCameraStreamHlsEntry& operator=(const EvoCameraStreamHlsEntry&) = delete;

  bool created() const { return created_; }

 private:
  bool created_ = false;
  Evostream* const evostream_;
  RefCntEvoCameraStreamPullEntry* const pullRef_;
  const bool removeHlsHdsFiles_;
  int32_t configId_ = 0;
};

// Shares a channel's live HLS output among its viewers.
class RefCntEvoCameraStreamHlsEntry {
 public:
  RefCntEvoCameraStreamHlsEntry(Evostream* evostream, RefCntEvoCameraStreamPullEntry* pullRef,
                                const EvoHlsParams& params, bool removeHlsHdsFiles)
      : evostream_(evostream), pullRef_(pullRef), params_(params), removeHlsHdsFiles_(removeHlsHdsFiles) {}
  // Removes an output that still exists, whatever the count.
  ~RefCntEvoCameraStreamHlsEntry();
  RefCntEvoCameraStreamHlsEntry(const RefCntEvoCameraStreamHlsEntry&) = delete;
  RefCntEvoCameraStreamHlsEntry& operator=(const RefCntEvoCameraStreamHlsEntry&) = delete;

  // As the pull counter's, for one viewer.
  int addRef();
  int decRef();
  int32_t refCount();

 private:
  std::shared_ptr<EvoCameraStreamHlsEntry> entry_;
  AutoMutex mutex_;
  int32_t refCount_ = 0;
  Evostream* const evostream_;
  RefCntEvoCameraStreamPullEntry* const pullRef_;
  const EvoHlsParams params_;
  const bool removeHlsHdsFiles_;
};

#endif  // QRVN_NVR_EVOSTREAM_ENTRIES_H
