// The daemon's client of the media server's HTTP API, and the media server
// process it starts or attaches to.
//
// Every command is one GET of http://localhost:7777/<command>?params=<Base64>
// where the Base64 carries blank-separated name=value pairs; the reply is a
// JSON object whose "status" is "SUCCESS". In fake mode (evoControl 0) no
// request is made: each command logs an "[EVOCALL] " block and succeeds.
//
// Each command but "version" opens a connection of its own and takes no lock
// in the client, so workers may call in parallel; "version" reuses one
// persistent handle under the version mutex (it runs every second for the
// keep-alive). Every request is bounded by a connect and a total time-out
// (setEvostreamRequestTimeouts), so a hung media server fails commands
// instead of holding their callers.
//
// Secrets: the parameter text and replies may hold a camera URI with its
// password. Log lines carry the masked parameter text and masked replies,
// never the Base64. A request is written only to a listener on
// 127.0.0.1:7777 of the media server's user (evostream_port.h); any other
// fails like a media server that does not answer. Answers are read up to
// 16 MiB; a longer one fails its command.
#ifndef QRVN_NVR_EVOSTREAM_API_H
#define QRVN_NVR_EVOSTREAM_API_H

#include <stdint.h>

#include <map>
#include <string>

struct event_base;
class WorkQueue;

// One pulled stream's counters as "listStreams" reports them.
struct EvoStreamStat {
  int32_t uniqueId = 0;
  double upTime = 0;
  int64_t audioPacketsCount = 0;
  int64_t audioDroppedPacketsCount = 0;
  int64_t videoPacketsCount = 0;
  int64_t videoDroppedPacketsCount = 0;
  int32_t numClients = 0;  // the stream's outgoing streams
};

// Default request time-outs; the daemon may change them once at start-up.
constexpr int kEvoConnectTimeoutMs = 2000;
constexpr int kEvoRequestTimeoutMs = 5000;
// Lowest media server build the client works with.
constexpr int kEvoMinBuild = 1680;

// Sets the connect and the total time-out of every later request (values
// below 1 keep the current ones). Call before the client makes requests, or
// from a test; the values are read atomically by every request.
void setEvostreamRequestTimeouts(int connectMs, int totalMs);

// Turns a folder or file path into the text sent to the media server: runs
// of "/" and "\" become one "/", a final "/" is dropped, each blank becomes
// backslash-blank. 0, or -1 ("Path too long") for a path of 1000 characters
// or more, or ("Invalid character in path") one holding a control byte.
int normalizePath(const std::string& path, std::string& normalized);

class Evostream_impl;

class Evostream {
 public:
  // Makes the client. evoControl 0 fake, 1 attach, 2 manage (kill old media
  // servers, write config.lua from config.lua.template in evoConfigDir,
  // delete pushPullSetup.xml, start "evostreamms" next to the daemon's
  // executable). Modes 1 and 2 wait up to 5000 ms for a "version" answer of
  // build kEvoMinBuild or newer (the media server's user is the daemon's own
  // in mode 2, the owner of the first listener that takes "version" in mode
  // 1); with evoKeepAlive 1 a 1000 ms timer on base
  // queues a check on workQueue that ends the daemon when it fails. Failures
  // are fatal (logged, terminate flag set) and leave ok false. base and
  // workQueue are not owned and must outlive the client. Main thread, before
  // the event loop runs.
  Evostream(struct event_base* base, WorkQueue* workQueue, int evoControl, int evoKeepAlive, int evoWnd,
            const std::string& evoConfigDir, const std::string& evoLogDir, bool verboseEvo, bool& ok);
  // Frees the persistent handle and the timer and kills the media server it
  // started. Main thread, after the work queue has stopped.
  ~Evostream();
  Evostream(const Evostream&) = delete;
  Evostream& operator=(const Evostream&) = delete;

  // Every command returns 0 on success and -1 (logged) on failure; any
  // thread. Text values must hold no backslash and no control byte (they
  // could split a pair at the server): such a value is refused before any
  // request. Blanks in values are sent as backslash-blank.

  // Pulls uri under localStreamName; rtcpDetectionInterval < 0 leaves that
  // parameter out. configId receives the new configuration's id.
  int pullStream(const std::string& uri, bool keepAlive, int rtcpDetectionInterval,
                 const std::string& localStreamName, int32_t& configId);
  // Writes localStreamName as HLS into targetFolder; configId out.
  int createHlsStream(const std::string& localStreamName, const std::string& targetFolder, bool keepAlive,
                      bool overwriteDestination, int staleRetentionCount, bool cleanupDestination,
                      const std::string& groupName, const std::string& playlistType, int playlistLength,
                      int chunkLength, bool chunkOnIdr, int32_t& configId);
  // Records localStreamName into pathToFile (type ts); configId out.
  int record(const std::string& localStreamName, const std::string& pathToFile, bool overwrite,
             bool keepAlive, int32_t& configId);
  // Removes the configuration id (and its HLS files when asked).
  int removePullPushConfig(int id, bool removeHlsHdsFiles);
  int setLogLevel(int level);
  // The server's release text and build number ("buildNumber" read as a
  // leading decimal integer, 0 when it has none). Persistent handle, under
  // the version mutex; nothing listening fails without a log line.
  int version(std::string& releaseNumber, int& buildNumber);
  // Fills the maps from local stream name to config id; a null map is
  // skipped. The maps are cleared first; on a malformed element the entries
  // before it stay.
  int listPullPushConfig(std::map<std::string, int32_t>* pull, std::map<std::string, int32_t>* push,
                         std::map<std::string, int32_t>* record, std::map<std::string, int32_t>* hls);
  // Fills stats with one record per pulled stream, keyed by stream name.
  int listStreams(std::map<std::string, EvoStreamStat>& stats);
  // True in attach and managing mode.
  bool isEnabled() const;

 private:
  Evostream_impl* const impl_;
};

#endif  // QRVN_NVR_EVOSTREAM_API_H
