// UuidRegistry's members; included only by the .cpp of each registry, next
// to its explicit instantiation.
#ifndef QRVN_NVR_RUNTIME_UUID_REGISTRY_IMPL_H
#define QRVN_NVR_RUNTIME_UUID_REGISTRY_IMPL_H

#include "nvr/runtime/common.h"
#include "nvr/runtime/uuid_registry.h"

template <typename T>
int UuidRegistry<T>::add(const std::string& uuid, const std::shared_ptr<T>& object) {
  AutoLock hold(mutex_);
  if (!objects_.emplace(uuid, object).second) {
    LOG_ERROR(name_ << " found a duplicate, uuid=" << uuid);
    return -1;
  }
  return 0;
}

template <typename T>
int UuidRegistry<T>::resolve(const std::string& uuid, std::shared_ptr<T>& object) {
  AutoLock hold(mutex_);
  auto it = objects_.find(uuid);
  if (it == objects_.end()) {
    LOG_ERROR(name_ << " did not find a camera, uuid=" << uuid);
    return -1;
  }
  object = it->second;
  return 0;
}

template <typename T>
int UuidRegistry<T>::remove(const std::string& uuid) {
  // Dropped here, after take released the mutex.
  std::shared_ptr<T> dropped;
  return take(uuid, dropped);
}

template <typename T>
int UuidRegistry<T>::take(const std::string& uuid, std::shared_ptr<T>& object) {
  AutoLock hold(mutex_);
  auto it = objects_.find(uuid);
  if (it == objects_.end()) {
    LOG_ERROR(name_ << " did not find a camera, uuid=" << uuid);
    return -1;
  }
  object.swap(it->second);
  objects_.erase(it);
  return 0;
}

template <typename T>
int UuidRegistry<T>::clear() {
  std::map<std::string, std::shared_ptr<T>> dropped;
  AutoLock hold(mutex_);
  dropped.swap(objects_);
  return 0;
}

template <typename T>
int UuidRegistry<T>::count() {
  AutoLock hold(mutex_);
  return static_cast<int>(objects_.size());
}

template <typename T>
bool UuidRegistry<T>::contains(const std::string& uuid) {
  AutoLock hold(mutex_);
  return objects_.count(uuid) != 0;
}

template <typename T>
bool UuidRegistry<T>::holdsAnother(const std::string& uuid, const T* object) {
  if (object == nullptr) return false;
  AutoLock hold(mutex_);
  auto it = objects_.find(uuid);
  return it != objects_.end() && it->second.get() != object;
}

#endif  // QRVN_NVR_RUNTIME_UUID_REGISTRY_IMPL_H
