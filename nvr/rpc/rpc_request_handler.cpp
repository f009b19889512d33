// Request handling on the loop thread: parse (duplicate keys refused), check
// the header in a fixed order, refuse requests from another NVR, log the
// request with its passwords masked, check the target's payload members in
// their order, then hand a job to a work queue.
//
// The target table below is the one description of every target: its
// queue, whether it needs a payload and which members, in the order they are
// checked, and how its job is made. The camera targets need the camera
// registry (NvrApi), "sysStat" the host statistics and "liveFeed" and
// "streamStat" the media server manager: without them those targets are
// refused with "err".
#include "nvr/rpc/rpc_request_handler.h"

#include <stdint.h>
#include <string.h>

#include <limits>
#include <memory>
#include <vector>

#include "nvr/camconfig/camera_config_value.h"
#include "nvr/camera/camera_api.h"
#include "nvr/rpc/rpc_camera_jobs.h"
#include "nvr/rpc/rpc_discover_job.h"
#include "nvr/runtime/auto_json.h"
#include "nvr/rpc_link/rpc_mask.h"
#include "nvr/rpc_link/rpc_message.h"
#include "nvr/rpc/rpc_rec_params_job.h"
#include "nvr/rpc/rpc_stats_jobs.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"
#include "nvr/runtime/workqueue.h"

namespace {

// kName: a string that names a folder and media server streams, so it
// holds no slash (a camera's uuid at its add; every other target only finds
// cameras that were added).
enum class JsonType { kString, kInteger, kName };

struct MemberRule {
  const char* key;
  JsonType type;
  bool optional;
};

enum class QueueChoice { kNone, kFirst, kSecond };

// WorkQueue1 also carries the jobs the daemon queues for itself, whose
// refusal is fatal: the media server keep-alive's one job, and per camera
// its ping, its motion analysis, its motion notifications' sender and its
// lost-camera notice, at most one of each at a time. A request's job
// leaves them their places: one for the keep-alive, and one per worker the
// pool grew by (four per camera; the pool never shrinks, so the places
// stay for a camera removed and added again). WorkQueue2 carries no such
// jobs.
const int32_t kReservedForKeepAlive = 1;
const int32_t kReservedPerAddedWorker = 1;

struct TargetRule;

// What a job is made from: the checked request.
struct CheckedRequest {
  const TargetRule* rule = nullptr;
  json_t* payload = nullptr;  // borrowed; null for targets that read none
  int32_t msgId = 0;
  int32_t replyPort = 0;
  ConfigValueMap parameters;  // "cameraConfigFile" only
  bool writeToFlash = false;  // "cameraConfigFile" only
};

// The services jobs are handed (owned by the start-up routine).
struct JobServices {
  RPCTransport* transport;
  TPXSysInfo* sysInfo;
  NvrApi* nvrApi;
  EvostreamManager* evoManager;
  const std::string& nvrId;
  const std::string& tag;
  int webPort;
  bool verboseRpc;
};

using JobPtr = std::shared_ptr<IJobRoutine>;
// The job of a checked request; null when this build lacks the service the
// target needs.
using JobFactory = JobPtr (*)(const JobServices& s, const CheckedRequest& r);

struct TargetRule {
  const char* target;
  QueueChoice queue;
  bool needsPayload;
  std::vector<MemberRule> members;  // checked in this order
  JobFactory makeJob;               // null: handled without a job ("ping")
  bool servedWithoutJob;            // accepted even when makeJob gives none
};

const MemberRule kUuid = {"uuid", JsonType::kString, false};

bool hasType(json_t* value, JsonType type) {
  if (type == JsonType::kInteger) return json_is_integer(value);
  if (!json_is_string(value)) return false;
  return type == JsonType::kString || strchr(json_string_value(value), '/') == nullptr;
}

// The low 32 bits of a JSON integer, as the protocol keeps every integer.
int32_t int32Of(json_t* value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(json_integer_value(value))));
}

bool fitsInt32(json_t* value) {
  json_int_t n = json_integer_value(value);
  return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
}

// A payload member the checks have passed: a string, or "" when absent.
std::string stringOf(json_t* payload, const char* key) {
  const char* text = json_string_value(json_object_get(payload, key));
  return text ? text : "";
}

int32_t intOf(json_t* payload, const char* key) {
  json_t* value = json_object_get(payload, key);
  return value ? int32Of(value) : 0;
}

// A deep copy of a payload member, null when absent.
AutoJson copyOf(json_t* payload, const char* key) {
  json_t* value = json_object_get(payload, key);
  return AutoJson(value ? json_deep_copy(value) : nullptr);
}

RpcReplyTo replyTo(const JobServices& s, const CheckedRequest& r) {
  return RpcReplyTo{s.transport, r.msgId, r.replyPort, &s.nvrId, s.verboseRpc};
}

// A job of the camera registry, null without one.
template <typename Job, typename... Args>
JobPtr registryJob(const JobServices& s, const CheckedRequest& r, Args&&... args) {
  if (!s.nvrApi) return nullptr;
  return std::make_shared<Job>(replyTo(s, r), s.nvrApi, stringOf(r.payload, "uuid"), std::forward<Args>(args)...);
}

JobPtr makeAddCamera(const JobServices& s, const CheckedRequest& r) {
  if (!s.nvrApi) return nullptr;
  json_t* p = r.payload;
  CameraAddParams params;
  params.uuid = stringOf(p, "uuid");
  params.host = stringOf(p, "host");
  params.port = intOf(p, "port");
  params.user = stringOf(p, "user");
  params.pass = stringOf(p, "pass");
  params.publicKey = stringOf(p, "publicKey");
  params.ntpServer = stringOf(p, "ntpServer");
  params.rtspPortOverride = intOf(p, "rtspPortOverride");
  return std::make_shared<RpcJsonActionAddCamera>(replyTo(s, r), s.nvrApi, s.tag, s.webPort, params);
}

JobPtr makeSysStat(const JobServices& s, const CheckedRequest& r) {
  return s.sysInfo ? std::make_shared<RpcJsonActionSysStat>(replyTo(s, r), s.sysInfo) : nullptr;
}

JobPtr makeStreamStat(const JobServices& s, const CheckedRequest& r) {
  return s.evoManager ? std::make_shared<RpcJsonActionStreamStat>(replyTo(s, r), s.evoManager) : nullptr;
}

JobPtr makeDiscover(const JobServices& s, const CheckedRequest& r) {
  return std::make_shared<RpcJsonActionRunDiscoverClient>(s.transport, r.msgId, r.replyPort, s.nvrId, s.verboseRpc);
}

JobPtr makeRemoveAll(const JobServices& s, const CheckedRequest&) {
  return s.nvrApi ? std::make_shared<RpcJsonActionRemoveAllCameras>(s.nvrApi) : nullptr;
}

JobPtr makeListCameras(const JobServices& s, const CheckedRequest& r) {
  return s.nvrApi ? std::make_shared<RpcJsonActionListCameras>(replyTo(s, r), s.nvrApi) : nullptr;
}

JobPtr makeRemoveCamera(const JobServices& s, const CheckedRequest& r) {
  return registryJob<RpcJsonActionRemoveCamera>(s, r);
}

JobPtr makeSetRecParams(const JobServices& s, const CheckedRequest& r) {
  return registryJob<RpcJsonActionSetRecParams>(s, r, copyOf(r.payload, "recFullTime"),
                                                copyOf(r.payload, "notifyMotion"), copyOf(r.payload, "zones"));
}

JobPtr makeReboot(const JobServices& s, const CheckedRequest& r) {
  return s.nvrApi ? std::make_shared<RpcJsonActionRebootCamera>(s.nvrApi, stringOf(r.payload, "uuid")) : nullptr;
}

JobPtr makeCamStat(const JobServices& s, const CheckedRequest& r) {
  return registryJob<RpcJsonActionGetCameraStat>(s, r);
}

JobPtr makeCameraMotion(const JobServices& s, const CheckedRequest& r) {
  return registryJob<RpcJsonActionGetCameraMotion>(s, r);
}

JobPtr makeUpdateFw(const JobServices& s, const CheckedRequest& r) {
  return registryJob<RpcJsonActionUpdateCameraFw>(s, r, stringOf(r.payload, "file"));
}

JobPtr makeLiveFeed(const JobServices& s, const CheckedRequest& r) {
  if (!s.evoManager) return nullptr;
  json_t* p = r.payload;
  return std::make_shared<RpcJsonActionLiveFeed>(replyTo(s, r), s.evoManager, stringOf(p, "uuid"),
                                                 intOf(p, "resolution"), stringOf(p, "cmd"), intOf(p, "hlsNeeded"));
}

JobPtr makeConfigFile(const JobServices& s, const CheckedRequest& r) {
  return registryJob<RpcJsonActionUpdateCameraConfigFile>(s, r, r.parameters, r.writeToFlash);
}

JobPtr makeJpeg(const JobServices& s, const CheckedRequest& r) {
  return registryJob<RpcJsonActionSaveJpegSnapshot>(s, r, stringOf(r.payload, "saveTo"),
                                                    intOf(r.payload, "resolution"));
}

JobPtr makeSupport(const JobServices& s, const CheckedRequest& r) {
  return registryJob<RpcJsonActionSaveSupport>(s, r, stringOf(r.payload, "saveTo"));
}

JobPtr makeFilePartitions(const JobServices& s, const CheckedRequest& r) {
  return std::make_shared<RpcJsonActionFilePartitions>(replyTo(s, r), stringOf(r.payload, "file1"),
                                                       stringOf(r.payload, "file2"));
}

const MemberRule kSaveTo = {"saveTo", JsonType::kString, false};

// In the order a request's target is compared with them. "quit" is accepted
// also without a camera registry: there is nothing to remove then.
const TargetRule kTargets[] = {
    {"sysStat", QueueChoice::kSecond, false, {}, makeSysStat, false},
    {"streamStat", QueueChoice::kSecond, false, {}, makeStreamStat, false},
    {"runDiscoverClient", QueueChoice::kFirst, false, {}, makeDiscover, false},
    {"ping", QueueChoice::kNone, false, {}, nullptr, false},
    {"quit", QueueChoice::kFirst, false, {}, makeRemoveAll, true},
    {"listCameras", QueueChoice::kFirst, false, {}, makeListCameras, false},
    {"addCamera",
     QueueChoice::kFirst,
     true,
     {{"uuid", JsonType::kName, false},
      {"host", JsonType::kString, false},
      {"port", JsonType::kInteger, false},
      {"user", JsonType::kString, false},
      {"pass", JsonType::kString, false},
      {"publicKey", JsonType::kString, true},
      {"ntpServer", JsonType::kString, true},
      {"rtspPortOverride", JsonType::kInteger, true}},
     makeAddCamera,
     false},
    {"removeCamera", QueueChoice::kFirst, true, {kUuid}, makeRemoveCamera, false},
    {"setRecordingParams", QueueChoice::kFirst, true, {kUuid}, makeSetRecParams, false},
    {"rebootCamera", QueueChoice::kFirst, true, {kUuid}, makeReboot, false},
    {"camStat", QueueChoice::kFirst, true, {kUuid}, makeCamStat, false},
    {"getCameraMotion", QueueChoice::kFirst, true, {kUuid}, makeCameraMotion, false},
    {"updateFw", QueueChoice::kFirst, true, {kUuid, {"file", JsonType::kString, false}}, makeUpdateFw, false},
    {"liveFeed",
     QueueChoice::kFirst,
     true,
     {kUuid,
      {"resolution", JsonType::kInteger, false},
      {"cmd", JsonType::kString, false},
      {"hlsNeeded", JsonType::kInteger, false}},
     makeLiveFeed,
     false},
    {"cameraConfigFile",
     QueueChoice::kFirst,
     true,
     {kUuid, {"writeToFlash", JsonType::kInteger, true}},
     makeConfigFile,
     false},
    {"jpeg", QueueChoice::kFirst, true, {kUuid, kSaveTo, {"resolution", JsonType::kInteger, false}}, makeJpeg, false},
    {"supp", QueueChoice::kFirst, true, {kUuid, kSaveTo}, makeSupport, false},
    {"filePartitions",
     QueueChoice::kSecond,
     true,
     {{"file1", JsonType::kString, false}, {"file2", JsonType::kString, false}},
     makeFilePartitions,
     false},
};

}  // namespace

std::vector<std::string> rpcRequestTargets() {
  std::vector<std::string> targets;
  for (const TargetRule& rule : kTargets) targets.push_back(rule.target);
  return targets;
}

struct RPCJSONRequestHandler::Rep : JobServices {
  bool initialised = false;
  WorkQueue* queue1;
  WorkQueue* queue2;
  int controllerPort;
  bool logStrip;
  bool quitRequested = false;
  bool pingReceived = false;
  struct timespec lastPingTime = {0, 0};

  Rep(RPCTransport* t, WorkQueue* q1, WorkQueue* q2, TPXSysInfo* s, NvrApi* n, EvostreamManager* e, int port,
      const std::string& id, const std::string& tg, int wp, bool verbose, bool strip)
      : JobServices{t, s, n, e, id, tg, wp, verbose}, queue1(q1), queue2(q2), controllerPort(port), logStrip(strip) {}

  // The steps of handleRequest, in their order; each returns 0 to go on, or
  // -1 after logging why the request is refused.
  int checkHeader(json_t* root, CheckedRequest& request, std::string& target);
  int logRequest(json_t* root, const std::string& target);
  int findTarget(const std::string& target, CheckedRequest& request);
  int checkPayload(CheckedRequest& request);
  // Queues the request's job; the answer and result of handleRequest.
  int queueJob(const CheckedRequest& request, std::string& answer);
};

// Checks the header members in their order, then the sender and the
// protocol version; fills in the request's ids and reply port.
int RPCJSONRequestHandler::Rep::checkHeader(json_t* root, CheckedRequest& request, std::string& target) {
  json_t* header = json_object_get(root, "header");
  json_t* version = json_object_get(header, "qrvnRpcVer");
  json_t* nameFrom = json_object_get(header, "nameFrom");
  json_t* msgId = json_object_get(header, "msgId");
  json_t* inResponseTo = json_object_get(header, "inResponseTo");
  json_t* targetValue = json_object_get(header, "target");
  json_t* overridePort = json_object_get(header, "overridePort");

  const char* invalid = nullptr;
  if (!json_is_integer(version)) {
    invalid = "qrvnRpcVer";
  } else if (!json_is_string(nameFrom)) {
    invalid = "nameFrom";
  } else if (!json_is_integer(msgId)) {
    invalid = "msgId";
  } else if (!json_is_integer(inResponseTo)) {
    invalid = "inResponseTo";
  } else if (!json_is_string(targetValue)) {
    invalid = "target";
  } else if (overridePort &&
             (!json_is_integer(overridePort) || json_integer_value(overridePort) < 1 ||
              json_integer_value(overridePort) > 65535)) {
    // A reply port outside 1..65535 could never be called: refused here
    // rather than failing the reply later, which would stop the daemon.
    invalid = "overridePort";
  }
  if (invalid) {
    LOG_ERROR("JSON RPC header::" << invalid << " invalid");
    return -1;
  }

  request.msgId = int32Of(msgId);
  request.replyPort = overridePort ? int32Of(overridePort) : controllerPort;
  request.payload = json_object_get(root, "payload");
  target = json_string_value(targetValue);
  if (std::string(json_string_value(nameFrom)).find("nvr") != std::string::npos) {
    LOG_FATAL("RPC loop detected, NVR is not supposed to accept commands from itself or other NVRs");
    return -1;
  }
  const int32_t versionValue = int32Of(version);
  if (versionValue != kRpcVersion) {
    LOG_ERROR("RPC protocol versions mismatch: hostVer=" << kRpcVersion << ", msgVer=" << versionValue);
    return -1;
  }
  return 0;
}

// Writes the request line with passwords masked: the camera password of
// "addCamera" (and its user name with -logStrip 1) and the RTSP password of
// "cameraConfigFile". 0, or -1 when the request must be refused.
int RPCJSONRequestHandler::Rep::logRequest(json_t* root, const std::string& target) {
  AutoJson copy;
  json_t* printed = root;
  if (target == "addCamera" && logStrip) {
    copy.reset(json_deep_copy(root));
    json_t* payload = copy.get() ? json_object_get(copy.get(), "payload") : nullptr;
    if (!payload || !json_object_get(payload, "user") ||
        json_object_set_new(payload, "user", json_string("***")) != 0 ||
        json_object_set_new(payload, "pass", json_string("***")) != 0) {
      LOG_ERROR("libjansson (JSON parser) failure, failed to decode request addCamera");
      return -1;
    }
    printed = copy.get();
  } else if (target == "addCamera" || target == "cameraConfigFile") {
    const char* secret = target == "addCamera" ? "pass" : "videoRtspAuthPass";
    copy.reset(json_deep_copy(root));
    if (!copy.get()) return 0;  // nothing logged; the request goes on
    json_t* payload = json_object_get(copy.get(), "payload");
    if (payload && json_object_get(payload, secret)) json_object_set_new(payload, secret, json_string("***"));
    printed = copy.get();
  }
  AutoJsonText text(json_dumps(printed, JSON_PRESERVE_ORDER));
  if (!text.get()) {
    LOG_ERROR("Failed to re-encode JSON RPC request");
    return -1;
  }
  if (target == "ping") {
    logWrite("VY2_ping\n", kLogRpc);
  } else {
    logWrite("<<< " + localTimeString() + " " + uptimeString(processStartStamp) + " " + logText(text.get()) + "\n",
             kLogRpc);
  }
  return 0;
}

// Checks the payload members of the target in order and collects the
// camera parameters of "cameraConfigFile". 0, or -1 after its error line.
int RPCJSONRequestHandler::Rep::checkPayload(CheckedRequest& request) {
  const TargetRule& rule = *request.rule;
  if (!rule.needsPayload) return 0;
  if (!request.payload) {
    LOG_FATAL("Missing payload in " << rule.target << " JSON request");
    return -1;
  }
  for (const MemberRule& member : rule.members) {
    json_t* value = json_object_get(request.payload, member.key);
    if (member.optional && !value) continue;
    if (!hasType(value, member.type)) {
      LOG_ERROR("JSON RPC " << rule.target << "::" << member.key << " invalid");
      return -1;
    }
  }
  if (std::string(rule.target) != "cameraConfigFile") return 0;

  json_t* flash = json_object_get(request.payload, "writeToFlash");
  request.writeToFlash = flash && json_integer_value(flash) != 0;
  const char* key;
  json_t* value;
  json_object_foreach(request.payload, key, value) {
    std::string name = key;
    if (name == "uuid" || name == "writeToFlash") continue;
    if (json_is_integer(value)) {
      // Cut to 32 bits, a value would reach the camera as another number.
      if (!fitsInt32(value)) {
        LOG_ERROR("JSON RPC cameraConfigFile::" << name << " invalid");
        return -1;
      }
      request.parameters[name] = ConfigValue(int32Of(value));
    } else if (json_is_string(value)) {
      request.parameters[name] = ConfigValue::text(json_string_value(value));
    } else {
      LOG_FATAL("Unexpected cameraConfigFile JSON message format");
      return -1;
    }
  }
  return 0;
}

int RPCJSONRequestHandler::Rep::findTarget(const std::string& target, CheckedRequest& request) {
  for (const TargetRule& rule : kTargets) {
    if (target == rule.target) {
      request.rule = &rule;
      return 0;
    }
  }
  LOG_ERROR("Unknown RPC target");
  return -1;
}

int RPCJSONRequestHandler::Rep::queueJob(const CheckedRequest& request, std::string& answer) {
  const TargetRule& rule = *request.rule;
  JobPtr job = rule.makeJob(*this, request);
  if (!job) {
    if (rule.servedWithoutJob) {
      answer = kRpcAnswerAccepted;
      return 0;
    }
    LOG_ERROR("RPC target " << rule.target << " is not served by this build");
    return -1;
  }
  const int queued = rule.queue == QueueChoice::kSecond
                         ? queue2->enqueueWithoutFuture(job)
                         : queue1->enqueueWithReserve(job, kReservedForKeepAlive, kReservedPerAddedWorker);
  if (queued != 0) {
    LOG_ERROR("Failed to enqueue RPC action");
    return 0;
  }
  answer = kRpcAnswerAccepted;
  return 0;
}

RPCJSONRequestHandler::RPCJSONRequestHandler(RPCTransport* transport, WorkQueue* queue1, WorkQueue* queue2,
                                             TPXSysInfo* sysInfo, NvrApi* nvrApi, EvostreamManager* evoManager,
                                             int controllerPort, const std::string& nvrId, const std::string& tag,
                                             int webPort, bool verboseRpc, bool logStrip)
    : rep_(new Rep(transport, queue1, queue2, sysInfo, nvrApi, evoManager, controllerPort, nvrId, tag, webPort,
                   verboseRpc, logStrip)) {
  resetRpcMessageCounter();
  rep_->initialised = true;
}

RPCJSONRequestHandler::~RPCJSONRequestHandler() { delete rep_; }

bool RPCJSONRequestHandler::isInitialized() const { return rep_->initialised; }
bool RPCJSONRequestHandler::isQuitRequested() const { return rep_->quitRequested; }
bool RPCJSONRequestHandler::isPingReceived() const { return rep_->pingReceived; }
struct timespec RPCJSONRequestHandler::getLastPingTime() const { return rep_->lastPingTime; }

int RPCJSONRequestHandler::handleRequest(const std::string& requestText, std::string& answer) {
  Rep& r = *rep_;
  if (!r.initialised) {
    LOG_FATAL("RPCHelloRequestHandler was not initialized");
    return -1;
  }
  answer = kRpcAnswerErr;
  if (r.quitRequested) {
    answer = kRpcAnswerTerminating;
    return -1;
  }
  json_error_t error;
  AutoJson root(json_loadb(requestText.data(), requestText.size(), JSON_REJECT_DUPLICATES, &error));
  if (!root.get()) {
    LOG_ERROR("libjansson (JSON parser) failure, failed to decode request=" << rpcLogText(requestText));
    return -1;
  }
  CheckedRequest request;
  std::string target;
  if (r.checkHeader(root.get(), request, target) != 0) return -1;
  if (r.verboseRpc && r.logRequest(root.get(), target) != 0) return -1;
  if (r.findTarget(target, request) != 0 || r.checkPayload(request) != 0) return -1;
  if (!request.rule->makeJob) {  // "ping"
    r.pingReceived = true;
    monotonicNow(r.lastPingTime);
    answer = kRpcAnswerAccepted;
    return 0;
  }
  if (target == "quit") r.quitRequested = true;
  return r.queueJob(request, answer);
}
