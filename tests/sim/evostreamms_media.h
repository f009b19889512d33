// Real media in the media server stand-in (config.lua: simMedia = "ffmpeg").
//
// A pull runs  ffmpeg -rtsp_transport tcp -i <uri> -c copy -f mpegts pipe:1;
// the stand-in reads that transport stream, counts its video and audio
// frames (PES starts on PIDs 0x100 and 0x101) for "listStreams", and copies
// it into the standard input of one ffmpeg HLS writer per HLS output of the
// same stream. The writers follow the output's parameters: rolling window
// (playlistLength, staleRetentionCount), chunk length, cleanupDestination
// (delete old playlists and segments on start), and, on removal with
// removeHlsHdsFiles, deletion of the output's files. Segment names carry the
// writer's start time, so a restarted output never overwrites older chunks.
//
// Every child is killed when the stand-in dies (PR_SET_PDEATHSIG); a
// keepAlive pull whose ffmpeg ends is started again after 500 ms.
#ifndef QRVN_TESTS_SIM_EVOSTREAMMS_MEDIA_H
#define QRVN_TESTS_SIM_EVOSTREAMMS_MEDIA_H

#include <event2/event.h>
#include <jansson.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "tests/sim/evostreamms_state.h"

namespace simems {

class MediaEngine {
 public:
  explicit MediaEngine(struct event_base* base);
  ~MediaEngine();
  MediaEngine(const MediaEngine&) = delete;
  MediaEngine& operator=(const MediaEngine&) = delete;

  // Tells how the next removal of id treats its files.
  void noteRemoval(int32_t id, bool removeFiles) { removeFiles_[id] = removeFiles; }
  // Starts the processes of new configurations and stops those of removed
  // ones.
  void sync(const std::map<int32_t, Config>& configs);
  // Frames read so far from the pull id; false when it has no process.
  bool counts(int32_t id, int64_t& audio, int64_t& video) const;
  // {"<id>": {"kind", "pid", "starts", "video", "audio"}} of every process.
  json_t* describe() const;

 private:
  struct Job;
  void startPull(Job& job);
  void startWriter(Job& job);
  void stop(int32_t id);
  void onPullData(Job& job);
  static void onReadable(evutil_socket_t fd, short what, void* arg);
  static void onRestart(evutil_socket_t fd, short what, void* arg);

  struct event_base* base_;
  std::map<int32_t, std::unique_ptr<Job>> jobs_;
  std::map<int32_t, bool> removeFiles_;
};

}  // namespace simems

#endif  // QRVN_TESTS_SIM_EVOSTREAMMS_MEDIA_H
