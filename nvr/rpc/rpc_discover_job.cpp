// The discovery tool is run as a child: the daemon does not speak the
// discovery protocol as a client itself. Only the tool's standard output
// counts, never its exit status.
#include "nvr/rpc/rpc_discover_job.h"

#include <string.h>
#include <unistd.h>

#include "nvr/runtime/auto_json.h"
#include "nvr/rpc_link/rpc_message.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/processmgr.h"

namespace {

// Beside the daemon's executable; the child also runs in that folder.
const char kToolName[] = "qrvn.discover";
const char kToolPath[] = "./qrvn.discover";
const char kToolWorkingDir[] = "./";
const int kToolBudgetMs = 10000;

bool isFamilyProduct(const char* product) {
  return strstr(product, "Veyra") != nullptr || strstr(product, "Lumo") != nullptr;
}

}  // namespace

int32_t RpcJsonActionRunDiscoverClient::run() {
  // The tool is run from the daemon's own folder, so that is where it is
  // looked for (not the working directory the daemon happens to have).
  std::string dir;
  if (executableDirectory(dir) != 0 || access((dir + "/" + kToolName).c_str(), X_OK) != 0) {
    LOG_ERROR("Missing qrvn.discover executable");
    return -1;
  }
  ManagedProcess tool(kToolPath, kToolWorkingDir, "-j", 0);
  std::string output;
  if (tool.start(&output, kToolBudgetMs) != 0) {
    LOG_FATAL("Failed to run QRVN discovery tool");
    return -1;
  }

  AutoJson parsed(json_loadb(output.data(), output.size(), 0, nullptr));
  json_t* devices = json_object_get(parsed.get(), "devices");
  if (!json_is_array(devices)) {
    LOG_ERROR("Failed to parse JSON results of QRVN discovery protocol");
    return -1;
  }
  AutoJson kept(json_array());
  if (!kept.get()) {
    LOG_ERROR("Failed to create filtered list of discovered devices");
    return -1;
  }
  size_t index;
  json_t* device;
  json_array_foreach(devices, index, device) {
    json_t* product = json_object_get(device, "product");
    if (!json_is_object(device) || !json_is_string(product)) {
      LOG_ERROR("Failed to parse JSON results of QRVN discovery protocol");
      return -1;
    }
    if (!isFamilyProduct(json_string_value(product))) continue;
    if (json_array_append_new(kept.get(), json_deep_copy(device)) != 0) {
      LOG_ERROR("Failed to create filtered list of discovered devices");
      return -1;
    }
  }
  return sendRpcMessage(*transport_, replyPort_, nvrId_, msgId_, "runDiscoverClient", kept.get(), verboseRpc_) == 0
             ? 0
             : -1;
}
