// The registry of the cameras this daemon manages: uuid -> shared camera
// object. Every method takes the registry's lock for its map access only and
// is safe from any thread. A camera object is never destroyed under the
// lock: the entry is taken out under it and the reference dropped after, so
// one camera's SSH teardown never blocks another camera's lookup.
#ifndef QRVN_NVR_CAMERA_API_RESOLVER_H
#define QRVN_NVR_CAMERA_API_RESOLVER_H

#include <map>
#include <memory>
#include <string>

#include "nvr/camera/camera_api.h"
#include "nvr/runtime/common_pthread.h"

class CameraApiResolver {
 public:
  CameraApiResolver() {}
  // Drops every reference held.
  ~CameraApiResolver() {}
  CameraApiResolver(const CameraApiResolver&) = delete;
  CameraApiResolver& operator=(const CameraApiResolver&) = delete;

  // Registers camera under uuid: 0, or -1 (logged) when uuid is registered.
  int add(const std::string& uuid, const std::shared_ptr<CameraApiSSH>& camera);
  // camera shares the registered object: 0, or -1 (logged, camera unchanged).
  int resolve(const std::string& uuid, std::shared_ptr<CameraApiSSH>& camera);
  bool contains(const std::string& uuid);
  int count();
  // Unregisters uuid: 0, or -1 (logged) when it is not registered.
  int remove(const std::string& uuid);
  // Unregisters every camera; always 0.
  int clear();
  // Replaces hosts with uuid -> host of every registered camera; always 0.
  int list(std::map<std::string, std::string>& hosts);

 private:
  AutoMutex mutex_;
  std::map<std::string, std::shared_ptr<CameraApiSSH>> cameras_;
};

#endif  // QRVN_NVR_CAMERA_API_RESOLVER_H
