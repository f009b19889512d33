// The camera registry.
#include "nvr/camera/camera_api_resolver.h"

#include "nvr/runtime/uuid_registry_impl.h"

template class UuidRegistry<CameraApiSSH>;

int CameraApiResolver::list(std::map<std::string, std::string>& hosts) {
  hosts.clear();
  forEach([&](const std::string& uuid, CameraApiSSH& camera) { camera.getHost(hosts[uuid]); });
  return 0;
}
