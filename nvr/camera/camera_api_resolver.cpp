// The camera registry.
#include "nvr/camera/camera_api_resolver.h"

#include "nvr/runtime/common.h"

int CameraApiResolver::add(const std::string& uuid, const std::shared_ptr<CameraApiSSH>& camera) {
  AutoLock hold(mutex_);
  if (!cameras_.emplace(uuid, camera).second) {
    LOG_ERROR("CameraApiResolver found a duplicate, uuid=" << uuid);
    return -1;
  }
  return 0;
}

int CameraApiResolver::resolve(const std::string& uuid, std::shared_ptr<CameraApiSSH>& camera) {
  AutoLock hold(mutex_);
  auto it = cameras_.find(uuid);
  if (it == cameras_.end()) {
    LOG_ERROR("CameraApiResolver did not find a camera, uuid=" << uuid);
    return -1;
  }
  camera = it->second;
  return 0;
}

bool CameraApiResolver::contains(const std::string& uuid) {
  AutoLock hold(mutex_);
  return cameras_.count(uuid) != 0;
}

int CameraApiResolver::count() {
  AutoLock hold(mutex_);
  return static_cast<int>(cameras_.size());
}

int CameraApiResolver::remove(const std::string& uuid) {
  // Declared before the lock: when this was the last reference, the camera
  // closes its sessions after the lock is released.
  std::shared_ptr<CameraApiSSH> dropped;
  AutoLock hold(mutex_);
  auto it = cameras_.find(uuid);
  if (it == cameras_.end()) {
    LOG_ERROR("CameraApiResolver did not find a camera, uuid=" << uuid);
    return -1;
  }
  dropped.swap(it->second);
  cameras_.erase(it);
  return 0;
}

int CameraApiResolver::clear() {
  std::map<std::string, std::shared_ptr<CameraApiSSH>> dropped;
  AutoLock hold(mutex_);
  dropped.swap(cameras_);
  return 0;
}

int CameraApiResolver::list(std::map<std::string, std::string>& hosts) {
  hosts.clear();
  AutoLock hold(mutex_);
  for (const auto& entry : cameras_) entry.second->getHost(hosts[entry.first]);
  return 0;
}
