// A registry from camera uuid to a shared object, behind one mutex. Each
// operation holds the mutex for its own map access only and is safe from
// any thread; callers use a resolved object after the mutex is released.
// An object is never destroyed under the mutex: a removed entry's reference
// is dropped after the release, so one object's teardown never blocks
// another's lookup.
//
// The members are defined in uuid_registry_impl.h, which only the .cpp of
// each registry includes (with an explicit instantiation), so the log lines
// carry that registry's unit.
#ifndef QRVN_NVR_RUNTIME_UUID_REGISTRY_H
#define QRVN_NVR_RUNTIME_UUID_REGISTRY_H

#include <map>
#include <memory>
#include <string>

#include "nvr/runtime/common_pthread.h"

template <typename T>
class UuidRegistry {
 public:
  // name: the registry's name in its log lines ("<name> found a duplicate").
  explicit UuidRegistry(const char* name) : name_(name) {}
  UuidRegistry(const UuidRegistry&) = delete;
  UuidRegistry& operator=(const UuidRegistry&) = delete;

  // -1 (logged) when uuid is registered; the first object stays.
  int add(const std::string& uuid, const std::shared_ptr<T>& object);
  // -1 (logged, object unchanged) when uuid is not registered.
  int resolve(const std::string& uuid, std::shared_ptr<T>& object);
  // -1 (logged) when uuid is not registered.
  int remove(const std::string& uuid);
  // remove that hands the object (empty on the call) to the caller, so
  // that its teardown runs where the caller drops it, outside the caller's
  // own locks. -1 (logged) when uuid is not registered.
  int take(const std::string& uuid, std::shared_ptr<T>& object);
  // Unregisters every object; always 0.
  int clear();
  int count();
  bool contains(const std::string& uuid);
  // True when uuid is registered with an object other than object (compared
  // by address; never true for a null object): a caller that resolved uuid
  // earlier learns that it was removed and registered again since.
  bool holdsAnother(const std::string& uuid, const T* object);

 protected:
  // Calls visit(uuid, object) for every entry in uuid order, under the mutex.
  template <typename Visit>
  void forEach(Visit visit) {
    AutoLock hold(mutex_);
    for (const auto& entry : objects_) visit(entry.first, *entry.second);
  }

 private:
  const char* const name_;
  AutoMutex mutex_;
  std::map<std::string, std::shared_ptr<T>> objects_;
};

#endif  // QRVN_NVR_RUNTIME_UUID_REGISTRY_H
