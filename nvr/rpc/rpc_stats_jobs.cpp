// The statistics jobs read their figures first and build the reply only when
// all of them are there: a "sysStat" whose figures are incomplete is not sent
// at all (the controller asks again), while the status of the other replies
// says what went wrong.
//
// Values that jansson must hold as JSON integers are 64-bit unsigned counters
// here; they are capped at the largest JSON integer rather than wrapped to a
// negative number.
#include "nvr/rpc/rpc_stats_jobs.h"

#include <limits>
#include <map>
#include <vector>

#include "nvr/media/evostream_manager.h"
#include "nvr/runtime/auto_json.h"
#include "nvr/rpc_link/rpc_message.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/fs_helpers.h"
#include "nvr/runtime/rpc_status.h"
#include "nvr/runtime/sysinfo.h"
#include "nvr/runtime/utf8_text.h"

namespace {

const char kUnknownInterface[] = "Unknown network interface";

json_int_t jsonCount(uint64_t value) {
  const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<json_int_t>::max());
  return static_cast<json_int_t>(value < largest ? value : largest);
}

int32_t packingFailure() {
  LOG_FATAL("libjansson (JSON parser) failure");
  return -1;
}

// One interface's object, members in the order the controller reads them.
// The MAC and address texts are made by this program from numbers; the
// description is the host's.
json_t* adapterJson(const AdapterInfo& adapter) {
  std::string desc = adapter.desc;
  if (!isValidUtf8(desc)) {
    LOG_WARN("Failed to pass NIC description to Veyra, desc=" << validUtf8(desc));
    desc = kUnknownInterface;
  }
  return json_pack("{s:s, s:s, s:s, s:I, s:I, s:I, s:I}", "desc", desc.c_str(), "mac", adapter.mac.c_str(), "ip",
                   adapter.ip.c_str(), "rxBytes", jsonCount(adapter.rxBytes), "txBytes", jsonCount(adapter.txBytes),
                   "downBps", jsonCount(adapter.downBps), "upBps", jsonCount(adapter.upBps));
}

}  // namespace

int32_t RpcJsonActionSysStat::run() {
  int32_t load = 0;
  if (sysInfo_->getCPUload(load) != 0) {
    LOG_ERROR("getCPUload failed");
    return -1;
  }
  std::string cpuInfo;
  if (sysInfo_->getCPUinfo(cpuInfo) != 0) {
    LOG_ERROR("getCPUinfo failed");
    return -1;
  }
  const bool countersAvailable = sysInfo_->areCountersAvailable();
  std::vector<int32_t> coreLoads;
  if (sysInfo_->getCPUcoresLoad(coreLoads) != 0) {
    LOG_ERROR("getCPUcoresLoad failed");
    return -1;
  }
  uint64_t totalMem = 0;
  uint64_t usedMem = 0;
  if (sysInfo_->getMemUsage(totalMem, usedMem) != 0) {
    LOG_ERROR("getMemUsage failed");
    return -1;
  }
  std::map<std::string, AdapterInfo> adapters;
  if (sysInfo_->getAdapterInfo(adapters) != 0) {
    LOG_ERROR("getAdapterInfo failed");
    return -1;
  }

  AutoJson cores(json_array());
  AutoJson nic(json_object());
  if (!cores.get() || !nic.get()) return packingFailure();
  for (int32_t coreLoad : coreLoads) {
    if (json_array_append_new(cores.get(), json_integer(coreLoad)) != 0) return packingFailure();
  }
  // Linux lets an interface name hold any byte but "/", ":" and blanks, so the
  // key is cleaned like every other host text.
  for (const auto& entry : adapters) {
    if (json_object_set_new(nic.get(), validUtf8(entry.first).c_str(), adapterJson(entry.second)) != 0)
      return packingFailure();
  }
  const char* status = countersAvailable ? kStsOk : kStsWarningSomeCountersUnavailable;
  AutoJson payload(json_pack("{s:s, s:i, s:O, s:{s:I, s:I}, s:O, s:s}", "cpuInfo", validUtf8(cpuInfo).c_str(),
                             "cpuUsage", load, "cpuCoreUsage", cores.get(), "ram", "used", jsonCount(usedMem), "total",
                             jsonCount(totalMem), "nic", nic.get(), "status", status));
  return sendRpcReply(to_, "sysStat", payload.get());
}

int32_t RpcJsonActionStreamStat::run() {
  AutoJson streams(json_array());
  if (!streams.get()) return packingFailure();
  std::map<std::string, EvoStreamStat> stats;
  const char* status = kStsOk;
  if (evoManager_->listStreams(stats) != 0) {
    // Entries read before the failure are not sent: the list is all or none.
    status = kStsErrorUnspecified;
  } else {
    for (const auto& entry : stats) {
      const EvoStreamStat& stat = entry.second;
      json_t* stream = json_pack("{s:s, s:f, s:I, s:I, s:I, s:I, s:i}", "name", validUtf8(entry.first).c_str(),
                                 "uptime", stat.upTime, "audPckCnt", static_cast<json_int_t>(stat.audioPacketsCount),
                                 "audPckDrop", static_cast<json_int_t>(stat.audioDroppedPacketsCount), "vidPckCnt",
                                 static_cast<json_int_t>(stat.videoPacketsCount), "vidPckDrop",
                                 static_cast<json_int_t>(stat.videoDroppedPacketsCount), "numClients", stat.numClients);
      if (json_array_append_new(streams.get(), stream) != 0) return packingFailure();
    }
  }
  AutoJson payload(json_pack("{s:O, s:s}", "streams", streams.get(), "status", status));
  return sendRpcReply(to_, "streamStat", payload.get());
}

int32_t RpcJsonActionFilePartitions::run() {
  bool same = true;
  const char* status = isSameFilesystem(file1_, file2_, same) == 0 ? kStsOk : kStsErrorIoHdd;
  AutoJson payload(json_pack("{s:b, s:s}", "bSame", same ? 1 : 0, "status", status));
  return sendRpcReply(to_, "filePartitions", payload.get());
}
