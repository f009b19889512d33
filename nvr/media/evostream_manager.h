// The one object through which the daemon uses the media server: it owns
// the client (Evostream) and a registry of the managed cameras' stream
// pipelines keyed by camera uuid, and offers per camera and channel
// ("resolution" 0 to 3) live HLS, pull-only access for RTMP viewers,
// chunked recordings, and the statistics of the pulled streams.
//
// The registry mutex is held only for a lookup, an insertion or a removal,
// never for a media server request: the live and recording operations run
// on a shared copy of the entry after it is released, so different cameras
// and channels run in parallel, and a removed camera is torn down (up to
// twelve removal requests) by whoever drops the last reference, after the
// registry is released: the remover, or the last operation still running
// on it. Lock order, outermost first: the caller's own lock, the registry
// mutex, then (never inside the registry mutex) a pipeline's live HLS /
// recording / RTMP mutex, the pipeline's pull counter mutex, the logger.
// The manager never calls back into its callers.
#ifndef QRVN_NVR_EVOSTREAM_MANAGER_H
#define QRVN_NVR_EVOSTREAM_MANAGER_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "nvr/media/evostream_api.h"

struct event_base;
class WorkQueue;
class EvoCameraEntry;
class EvostreamManager_impl;

class EvostreamManager {
 public:
  // Builds the client (starting or attaching the media server, see
  // Evostream). When it does not come up: fatal "Evostream was not
  // initialized", ok false; the object can still be destroyed.
  EvostreamManager(struct event_base* base, WorkQueue* workQueue, int evoControl, int evoKeepAlive,
                   const std::string& liveHlsRoot, int evoWnd, const std::string& evoConfigDir,
                   const std::string& evoLogDir, bool verboseEvo, bool& ok);
  // Releases every camera (their configurations are removed while the
  // client still exists), then the client.
  ~EvostreamManager();
  EvostreamManager(const EvostreamManager&) = delete;
  EvostreamManager& operator=(const EvostreamManager&) = delete;

  // Registers a camera's four pipelines; sends nothing. -1 when uuid is
  // already registered.
  int addCamera(const std::string& uuid, const std::string& host, int32_t port, bool useCredentials,
                const std::string& user, const std::string& password);
  // -1 when not registered. Otherwise the camera's configurations are
  // removed now, or when the last running operation on it finishes.
  int removeCamera(const std::string& uuid);
  // Takes the camera out of the registry and hands its entry (empty on the
  // call) to the caller, so that the removals go out where the caller drops
  // it, outside the caller's own locks. -1 when not registered.
  int takeCamera(const std::string& uuid, std::shared_ptr<EvoCameraEntry>& entry);
  // Always 0.
  int removeAllCameras();

  // feedName: uuid + "_live_" + resolution, the same for live HLS and RTMP.
  int openLiveHLS(const std::string& uuid, int resolution, std::string& feedName);
  int closeLiveHLS(const std::string& uuid, int resolution);
  int openRTMP(const std::string& uuid, int resolution, std::string& feedName);
  int closeRTMP(const std::string& uuid, int resolution);
  int openRecordChunked(const std::string& uuid, int resolution, const std::string& folder, int32_t chunkLenSec,
                        const std::string& playlistType, int32_t playlistLength, int32_t playlistRetention);
  int closeRecordChunked(const std::string& uuid, int resolution, const std::string& folder);
  // The media server's statistics of the pulled streams; takes no lock of
  // the manager.
  int listStreams(std::map<std::string, EvoStreamStat>& stats);

 private:
  EvostreamManager_impl* const impl_;
};

#endif  // QRVN_NVR_EVOSTREAM_MANAGER_H
