// The registry of the cameras this daemon manages: uuid -> shared camera
// object (see UuidRegistry: safe from any thread; a camera's SSH teardown
// never runs under the registry's lock).
#ifndef QRVN_NVR_CAMERA_API_RESOLVER_H
#define QRVN_NVR_CAMERA_API_RESOLVER_H

#include <map>
#include <string>

#include "nvr/camera/camera_api.h"
#include "nvr/runtime/uuid_registry.h"

class CameraApiResolver : public UuidRegistry<CameraApiSSH> {
 public:
  CameraApiResolver() : UuidRegistry("CameraApiResolver") {}

  // Replaces hosts with uuid -> host of every registered camera; always 0.
  int list(std::map<std::string, std::string>& hosts);
};

#endif  // QRVN_NVR_CAMERA_API_RESOLVER_H
