// The media server's commands: their parameter texts, the reader of each
// reply (evostream_reply.h), and the "[EVOCALL] " blocks of fake mode.
//
// A parameter text is blank-separated name=value pairs, so a value must not
// be able to end its pair early: blanks are sent as backslash-blank, and a
// value holding a backslash or a control byte is refused before anything is
// sent (the server would read it as an escape or a line break). Paths are
// normalised instead, which turns backslashes into "/". A refused value is
// logged by its parameter name only, since it may belong to a URI with a
// password.
#include "nvr/media/evostream_api.h"

#include "nvr/media/evostream_impl.h"
#include "nvr/media/evostream_reply.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/mask.h"

namespace {

const size_t kMaxPathLength = 1000;

bool isControlByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The pairs of one request's parameter text.
class ParamText {
 public:
  // A text value: refused when it holds a backslash or a control byte.
  void text(const char* name, const std::string& value) {
    std::string escaped;
    for (char c : value) {
      if (c == '\\' || isControlByte(c)) {
        if (badName_.empty()) badName_ = name;
        return;
      }
      if (c == ' ') escaped += '\\';
      escaped += c;
    }
    raw(name, escaped);
  }
  // An already normalised path, sent as it stands.
  void raw(const char* name, const std::string& value) {
    if (!text_.empty()) text_ += ' ';
    text_ += name;
    text_ += '=';
    text_ += value;
  }
  void flag(const char* name, bool value) { raw(name, value ? "1" : "0"); }
  void number(const char* name, int value) { raw(name, std::to_string(value)); }

  // 0 when every value was acceptable, else -1 (logged).
  int check() const {
    if (badName_.empty()) return 0;
    LOG_ERROR("Invalid character in parameter " << badName_);
    return -1;
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
  std::string badName_;
};

// One fake-mode block: the first pair follows the command, every further
// pair stands in the same column on a line of its own.
class FakeBlock {
 public:
  explicit FakeBlock(const char* command) : head_(std::string("[EVOCALL] ") + command) {}
  void add(const char* name, const std::string& value) {
    lines_.push_back(std::string(name) + "=" + value);
  }
  void add(const char* name, int value) { add(name, std::to_string(value)); }
  void addFlag(const char* name, bool value) { add(name, value ? "1" : "0"); }
  void addLine(const char* line) { lines_.push_back(line); }
  void write() const {
    std::string block = head_;
    if (!lines_.empty()) {
      const std::string prefix = head_ + "  ";
      const std::string indent(prefix.size(), ' ');
      block = prefix + lines_[0];
      for (size_t i = 1; i < lines_.size(); ++i) block += "\n" + indent + lines_[i];
    }
    block += "\n";
    logWrite(block, kLogInfo);
  }

 private:
  std::string head_;
  std::vector<std::string> lines_;
};

int normalizeForCommand(const std::string& path, std::string& normalized) {
  if (normalizePath(path, normalized) == 0) return 0;
  LOG_ERROR("normalizePath failure");
  return -1;
}

// Runs command, logging "emsExec failure" when the request fails.
int execCommand(Evostream_impl& impl, const char* command, const std::string& params,
                std::shared_ptr<AutoJson>& reply) {
  if (Evostream_impl::emsExec(impl.portGuard(), command, params, &reply, impl.verbose()) == 0) return 0;
  LOG_ERROR("emsExec failure");
  return -1;
}

}  // namespace

int normalizePath(const std::string& path, std::string& normalized) {
  if (path.size() >= kMaxPathLength) {
    LOG_ERROR("Path too long");
    return -1;
  }
  std::string out;
  out.reserve(path.size() * 2);
  bool lastWasSeparator = false;
  for (char c : path) {
    if (isControlByte(c)) {
      LOG_ERROR("Invalid character in path");
      return -1;
    }
    if (c == '/' || c == '\\') {
      if (!lastWasSeparator) out += '/';
      lastWasSeparator = true;
      continue;
    }
    if (c == ' ') out += '\\';
    out += c;
    lastWasSeparator = false;
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  normalized.swap(out);
  return 0;
}

Evostream::Evostream(struct event_base* base, WorkQueue* workQueue, int evoControl, int evoKeepAlive, int evoWnd,
                     const std::string& evoConfigDir, const std::string& evoLogDir, bool verboseEvo, bool& ok)
    : impl_(new Evostream_impl(base, workQueue, evoControl, evoKeepAlive, evoWnd, evoConfigDir, evoLogDir,
                               verboseEvo, ok)) {}

Evostream::~Evostream() { delete impl_; }

bool Evostream::isEnabled() const { return impl_->mode() == 1 || impl_->mode() == 2; }

int Evostream::pullStream(const std::string& uri, bool keepAlive, int rtcpDetectionInterval,
                          const std::string& localStreamName, int32_t& configId) {
  if (impl_->mode() == 0) {
    FakeBlock block("pullStream");
    block.add("uri", maskUriCredentials(uri));
    block.add("localStreamName", localStreamName);
    block.add("rtcpDetectionInterval", rtcpDetectionInterval);
    block.write();
    configId = 0;
    return 0;
  }
  ParamText params;
  params.text("uri", uri);
  params.flag("keepAlive", keepAlive);
  params.text("localStreamName", localStreamName);
  if (rtcpDetectionInterval >= 0) params.number("rtcpDetectionInterval", rtcpDetectionInterval);
  if (params.check() != 0) return -1;
  std::shared_ptr<AutoJson> reply;
  if (execCommand(*impl_, "pullStream", params.str(), reply) != 0) return -1;
  return readEvoConfigId(reply->get(), configId);
}

int Evostream::createHlsStream(const std::string& localStreamName, const std::string& targetFolder,
                               bool keepAlive, bool overwriteDestination, int staleRetentionCount,
                               bool cleanupDestination, const std::string& groupName,
                               const std::string& playlistType, int playlistLength, int chunkLength,
                               bool chunkOnIdr, int32_t& configId) {
  if (impl_->mode() == 0) {
    FakeBlock block("createHlsStream");
    block.add("localStreamName", localStreamName);
    block.add("targetFolder", targetFolder);
    block.addFlag("overwriteDestination", overwriteDestination);
    block.add("staleRetentionCount", staleRetentionCount);
    block.addFlag("cleanupDestination", cleanupDestination);
    block.add("groupName", groupName);
    block.add("playlistType", playlistType);
    block.add("playlistLength", playlistLength);
    block.add("chunkLength", chunkLength);
    block.addFlag("chunkOnIdr", chunkOnIdr);
    block.write();
    configId = 0;
    return 0;
  }
  std::string folder;
  if (normalizeForCommand(targetFolder, folder) != 0) return -1;
  ParamText params;
  params.text("localStreamNames", localStreamName);
  params.raw("targetFolder", folder);
  params.flag("keepAlive", keepAlive);
  params.flag("overwriteDestination", overwriteDestination);
  params.number("staleRetentionCount", staleRetentionCount);
  params.flag("cleanupDestination", cleanupDestination);
  params.text("groupName", groupName);
  params.text("playlistType", playlistType);
  params.number("playlistLength", playlistLength);
  params.number("chunkLength", chunkLength);
  params.flag("chunkOnIdr", chunkOnIdr);
  if (params.check() != 0) return -1;
  std::shared_ptr<AutoJson> reply;
  if (execCommand(*impl_, "createHlsStream", params.str(), reply) != 0) return -1;
  return readEvoHlsConfigId(reply->get(), configId);
}

int Evostream::record(const std::string& localStreamName, const std::string& pathToFile, bool overwrite,
                      bool keepAlive, int32_t& configId) {
  if (impl_->mode() == 0) {
    FakeBlock block("record");
    block.add("localStreamName", localStreamName);
    block.add("pathToFile", pathToFile);
    block.addFlag("overwrite", overwrite);
    block.addLine("type=ts");
    block.write();
    configId = 0;
    return 0;
  }
  std::string path;
  if (normalizeForCommand(pathToFile, path) != 0) return -1;
  ParamText params;
  params.text("localStreamName", localStreamName);
  params.raw("pathToFile", path);
  params.flag("overwrite", overwrite);
  params.flag("keepAlive", keepAlive);
  params.raw("type", "ts");
  if (params.check() != 0) return -1;
  std::shared_ptr<AutoJson> reply;
  if (execCommand(*impl_, "record", params.str(), reply) != 0) return -1;
  return readEvoConfigId(reply->get(), configId);
}

int Evostream::removePullPushConfig(int id, bool removeHlsHdsFiles) {
  if (impl_->mode() == 0) {
    FakeBlock block("removePullPushConfig");
    block.add("id", id);
    block.addFlag("removeHlsHdsFiles", removeHlsHdsFiles);
    block.write();
    return 0;
  }
  ParamText params;
  params.number("id", id);
  params.flag("removeHlsHdsFiles", removeHlsHdsFiles);
  return Evostream_impl::emsExec(impl_->portGuard(), "removePullPushConfig", params.str(), nullptr,
                                 impl_->verbose());
}

int Evostream::setLogLevel(int level) {
  if (impl_->mode() == 0) {
    FakeBlock block("setLogLevel");
    block.add("level", level);
    block.write();
    return 0;
  }
  ParamText params;
  params.number("level", level);
  return Evostream_impl::emsExec(impl_->portGuard(), "setLogLevel", params.str(), nullptr, impl_->verbose());
}

int Evostream::version(std::string& releaseNumber, int& buildNumber) {
  return impl_->version(releaseNumber, buildNumber);
}

int Evostream::listPullPushConfig(std::map<std::string, int32_t>* pull, std::map<std::string, int32_t>* push,
                                  std::map<std::string, int32_t>* record, std::map<std::string, int32_t>* hls) {
  std::map<std::string, int32_t>* maps[4] = {pull, push, record, hls};
  for (auto* map : maps) {
    if (map) map->clear();
  }
  if (impl_->mode() == 0) {
    FakeBlock("listPullPushConfig").write();
    return 0;
  }
  std::shared_ptr<AutoJson> reply;
  if (execCommand(*impl_, "listPullPushConfig", "", reply) != 0) return -1;
  return readEvoPullPushConfig(reply->get(), maps);
}

int Evostream::listStreams(std::map<std::string, EvoStreamStat>& stats) {
  stats.clear();
  if (impl_->mode() == 0) {
    FakeBlock("listStreams").write();
    return 0;
  }
  std::shared_ptr<AutoJson> reply;
  if (execCommand(*impl_, "listStreams", "", reply) != 0) return -1;
  return readEvoStreams(reply->get(), stats);
}
