#include "tests/sim/evostreamms_media.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace simems {

namespace {

const int kTsPacket = 188;
const int kVideoPid = 0x100;
const int kAudioPid = 0x101;
const int kRestartDelayMs = 500;
const int kWriterExitMs = 3000;

std::string param(const Config& config, const char* name) {
  auto it = config.params.find(name);
  return it == config.params.end() ? std::string() : it->second;
}

// Forks ffmpeg with args; the child's stdin or stdout (the other end kept in
// fd) is a pipe, stderr goes to the null device. The child dies with the
// stand-in.
pid_t spawnFfmpeg(const std::vector<std::string>& args, bool pipeStdin, int& fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(pipeStdin ? p[0] : devnull, 0);
    dup2(pipeStdin ? devnull : p[1], 1);
    dup2(devnull, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  fd = pipeStdin ? p[1] : p[0];
  close(pipeStdin ? p[0] : p[1]);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return pid;
}

bool isMediaFile(const std::string& name) {
  auto ends = [&](const char* suffix) {
    const std::string s(suffix);
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".ts") || ends(".m3u8") || ends(".tmp");
}

// Deletes the playlists and segments in folder.
void deleteMediaFiles(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (struct dirent* entry = readdir(dir)) {
    if (isMediaFile(entry->d_name)) unlink((folder + "/" + entry->d_name).c_str());
  }
  closedir(dir);
}

void makeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) mkdir(path.substr(0, at).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

struct MediaEngine::Job {
  MediaEngine* engine = nullptr;
  Config config;
  pid_t pid = -1;
  int fd = -1;
  struct event* readEvent = nullptr;
  struct event* restartEvent = nullptr;
  int starts = 0;
  int64_t video = 0;
  int64_t audio = 0;
  std::string partial;  // bytes of an incomplete TS packet
};

MediaEngine::MediaEngine(struct event_base* base) : base_(base) {}

MediaEngine::~MediaEngine() {
  std::vector<int32_t> ids;
  for (const auto& job : jobs_) ids.push_back(job.first);
  for (int32_t id : ids) stop(id);
}

void MediaEngine::sync(const std::map<int32_t, Config>& configs) {
  std::vector<int32_t> gone;
  for (const auto& job : jobs_) {
    if (configs.count(job.first) == 0) gone.push_back(job.first);
  }
  for (int32_t id : gone) stop(id);
  for (const auto& entry : configs) {
    if (jobs_.count(entry.first) != 0) continue;
    if (entry.second.kind != "pull" && entry.second.kind != "hls") continue;
    std::unique_ptr<Job> job(new Job);
    job->engine = this;
    job->config = entry.second;
    Job& ref = *job;
    jobs_[entry.first] = std::move(job);
    if (ref.config.kind == "pull") {
      startPull(ref);
    } else {
      startWriter(ref);
    }
  }
  removeFiles_.clear();
}

void MediaEngine::startPull(Job& job) {
  job.partial.clear();
  job.pid = spawnFfmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                         param(job.config, "uri"), "-map", "0:v", "-map", "0:a?", "-c", "copy", "-f", "mpegts",
                         "pipe:1"},
                        false, job.fd);
  if (job.pid < 0) return;
  ++job.starts;
  job.readEvent = event_new(base_, job.fd, EV_READ | EV_PERSIST, onReadable, &job);
  event_add(job.readEvent, nullptr);
}

void MediaEngine::startWriter(Job& job) {
  const std::string folder = param(job.config, "targetFolder");
  makeDirs(folder);
  if (param(job.config, "cleanupDestination") == "1") deleteMediaFiles(folder);
  const bool rolling = param(job.config, "playlistType") == "rolling";
  const int retention = atoi(param(job.config, "staleRetentionCount").c_str());
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "mpegts", "-i", "pipe:0",
                                   "-c", "copy", "-f", "hls", "-hls_time", param(job.config, "chunkLength")};
  if (rolling) {
    args.insert(args.end(), {"-hls_list_size", param(job.config, "playlistLength"), "-hls_flags", "delete_segments",
                             "-hls_delete_threshold", std::to_string(retention > 0 ? retention : 1)});
  } else {
    args.insert(args.end(), {"-hls_list_size", "0", "-hls_playlist_type", "event"});
  }
  args.insert(args.end(), {"-hls_segment_filename", folder + "/seg_" + std::to_string(nowMs()) + "_%05d.ts",
                           folder + "/playlist.m3u8"});
  job.pid = spawnFfmpeg(args, true, job.fd);
  if (job.pid >= 0) ++job.starts;
}

void MediaEngine::stop(int32_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  Job& job = *it->second;
  if (job.readEvent) event_free(job.readEvent);
  if (job.restartEvent) event_free(job.restartEvent);
  if (job.fd >= 0) close(job.fd);  // a writer finishes its playlist at the end of its input
  if (job.pid > 0) {
    if (job.config.kind == "pull") kill(job.pid, SIGKILL);
    for (int waited = 0; waitpid(job.pid, nullptr, WNOHANG) == 0; waited += 10) {
      if (waited >= kWriterExitMs) {
        kill(job.pid, SIGKILL);
        waitpid(job.pid, nullptr, 0);
        break;
      }
      usleep(10000);
    }
  }
  auto remove = removeFiles_.find(id);
  if (job.config.kind == "hls" && remove != removeFiles_.end() && remove->second) {
    const std::string folder = param(job.config, "targetFolder");
    deleteMediaFiles(folder);
    rmdir(folder.c_str());
  }
  jobs_.erase(it);
}

void MediaEngine::onReadable(evutil_socket_t, short, void* arg) {
  static_cast<Job*>(arg)->engine->onPullData(*static_cast<Job*>(arg));
}

void MediaEngine::onRestart(evutil_socket_t, short, void* arg) {
  Job& job = *static_cast<Job*>(arg);
  event_free(job.restartEvent);
  job.restartEvent = nullptr;
  job.engine->startPull(job);
}

void MediaEngine::onPullData(Job& job) {
  char buf[65536];
  ssize_t got = read(job.fd, buf, sizeof(buf));
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    // The pull's ffmpeg ended: reap it, and start it again when asked to.
    event_free(job.readEvent);
    job.readEvent = nullptr;
    close(job.fd);
    job.fd = -1;
    waitpid(job.pid, nullptr, 0);
    job.pid = -1;
    if (param(job.config, "keepAlive") == "1") {
      job.restartEvent = evtimer_new(base_, onRestart, &job);
      struct timeval delay = {0, kRestartDelayMs * 1000};
      evtimer_add(job.restartEvent, &delay);
    }
    return;
  }
  job.partial.append(buf, static_cast<size_t>(got));
  size_t whole = job.partial.size() - job.partial.size() % kTsPacket;
  for (size_t at = 0; at < whole; at += kTsPacket) {
    const unsigned char* packet = reinterpret_cast<const unsigned char*>(job.partial.data() + at);
    if (packet[0] != 0x47 || (packet[1] & 0x40) == 0) continue;
    const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
    if (pid == kVideoPid) ++job.video;
    if (pid == kAudioPid) ++job.audio;
  }
  // Every HLS output of this stream gets the whole packets; a writer that
  // cannot take them now loses them, as a slow client of a live source does.
  for (auto& other : jobs_) {
    Job& writer = *other.second;
    if (writer.config.kind != "hls" || writer.fd < 0 ||
        writer.config.localStreamName != job.config.localStreamName)
      continue;
    // Pieces below PIPE_BUF are written whole or not at all, so a writer
    // never gets a cut packet.
    const size_t kPiece = (PIPE_BUF / kTsPacket) * kTsPacket;
    for (size_t at = 0; at < whole; at += kPiece) {
      const size_t size = whole - at < kPiece ? whole - at : kPiece;
      if (write(writer.fd, job.partial.data() + at, size) != static_cast<ssize_t>(size)) break;
    }
  }
  job.partial.erase(0, whole);
}

bool MediaEngine::counts(int32_t id, int64_t& audio, int64_t& video) const {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  audio = it->second->audio;
  video = it->second->video;
  return true;
}

json_t* MediaEngine::describe() const {
  json_t* all = json_object();
  for (const auto& entry : jobs_) {
    const Job& job = *entry.second;
    json_object_set_new(all, std::to_string(entry.first).c_str(),
                        json_pack("{s:s, s:i, s:i, s:I, s:I}", "kind", job.config.kind.c_str(), "pid",
                                  static_cast<int>(job.pid), "starts", job.starts, "video",
                                  static_cast<json_int_t>(job.video), "audio", static_cast<json_int_t>(job.audio)));
  }
  return all;
}

}  // namespace simems
