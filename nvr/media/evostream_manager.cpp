#include "nvr/media/evostream_manager.h"

#include <functional>
#include <memory>

#include "nvr/media/evostream_pipeline.h"
#include "nvr/runtime/common.h"

class EvostreamManager_impl {
 public:
  explicit EvostreamManager_impl(const std::string& liveHlsRoot) : liveHlsRoot_(liveHlsRoot) {}

  int resolveEntry(const std::string& uuid, std::shared_ptr<EvoCameraEntry>& entry);
  // The shared steps of the six live and recording operations: check the
  // resolution, look the camera up, run op on the entry outside the
  // registry lock, and log failureLine when it fails.
  int onEntry(const std::string& uuid, int resolution, const char* failureLine,
              const std::function<int(EvoCameraEntry&)>& op);

  std::string liveHlsRoot_;
  std::unique_ptr<Evostream> evostream_;
  std::map<std::string, std::shared_ptr<EvoCameraEntry>> cameras_;
  AutoMutex mutex_;
};

int EvostreamManager_impl::resolveEntry(const std::string& uuid, std::shared_ptr<EvoCameraEntry>& entry) {
  AutoLock lock(mutex_);
  auto it = cameras_.find(uuid);
  if (it == cameras_.end()) {
    LOG_ERROR("Evostream does not keep track of this camera, uuid=" << uuid);
    return -1;
  }
  entry = it->second;
  return 0;
}

int EvostreamManager_impl::onEntry(const std::string& uuid, int resolution, const char* failureLine,
                                   const std::function<int(EvoCameraEntry&)>& op) {
  if (resolution < 0 || resolution >= kEvoChannelCount) {
    LOG_ERROR("Invalid resolution value");
    return -1;
  }
  // When the camera is removed meanwhile, this copy keeps its entry alive
  // and dropping it at the end removes its configurations on this thread.
  std::shared_ptr<EvoCameraEntry> entry;
  if (resolveEntry(uuid, entry) != 0) {
    LOG_ERROR("Failed to resolve EvoCameraEntry");
    return -1;
  }
  if (op(*entry) != 0) {
    LOG_ERROR(failureLine);
    return -1;
  }
  return 0;
}

EvostreamManager::EvostreamManager(struct event_base* base, WorkQueue* workQueue, int evoControl, int evoKeepAlive,
                                   const std::string& liveHlsRoot, int evoWnd, const std::string& evoConfigDir,
                                   const std::string& evoLogDir, bool verboseEvo, bool& ok)
    : impl_(new EvostreamManager_impl(liveHlsRoot)) {
  ok = false;
  impl_->evostream_.reset(
      new Evostream(base, workQueue, evoControl, evoKeepAlive, evoWnd, evoConfigDir, evoLogDir, verboseEvo, ok));
  if (!ok) LOG_FATAL("Evostream was not initialized");
}

EvostreamManager::~EvostreamManager() {
  // The entries go first: their removals need the client.
  impl_->cameras_.clear();
  impl_->evostream_.reset();
  delete impl_;
}

int EvostreamManager::addCamera(const std::string& uuid, const std::string& host, int32_t port, bool useCredentials,
                                const std::string& user, const std::string& password) {
  AutoLock lock(impl_->mutex_);
  if (impl_->cameras_.count(uuid) != 0) {
    LOG_ERROR("Evostream already keeps track of this camera, uuid=" << uuid);
    return -1;
  }
  impl_->cameras_[uuid] = std::make_shared<EvoCameraEntry>(impl_->evostream_.get(), uuid, host, port, useCredentials,
                                                           user, password, impl_->liveHlsRoot_);
  return 0;
}

int EvostreamManager::takeCamera(const std::string& uuid, std::shared_ptr<EvoCameraEntry>& entry) {
  AutoLock lock(impl_->mutex_);
  auto it = impl_->cameras_.find(uuid);
  if (it == impl_->cameras_.end()) {
    LOG_ERROR("Evostream does not keep track of this camera, uuid=" << uuid);
    return -1;
  }
  entry.swap(it->second);
  impl_->cameras_.erase(it);
  return 0;
}

int EvostreamManager::removeCamera(const std::string& uuid) {
  // Dropped here, after takeCamera released the registry: the removals
  // that a last reference sends never hold up the other cameras.
  std::shared_ptr<EvoCameraEntry> entry;
  return takeCamera(uuid, entry);
}

int EvostreamManager::removeAllCameras() {
  std::map<std::string, std::shared_ptr<EvoCameraEntry>> taken;  // dropped after the release
  AutoLock lock(impl_->mutex_);
  taken.swap(impl_->cameras_);
  return 0;
}

int EvostreamManager::openLiveHLS(const std::string& uuid, int resolution, std::string& feedName) {
  return impl_->onEntry(uuid, resolution, "EvoCameraEntry::openLiveHLS failure",
                        [&](EvoCameraEntry& entry) { return entry.openLiveHLS(resolution, feedName); });
}

int EvostreamManager::closeLiveHLS(const std::string& uuid, int resolution) {
  return impl_->onEntry(uuid, resolution, "EvoCameraEntry::closeLiveHLS failure",
                        [&](EvoCameraEntry& entry) { return entry.closeLiveHLS(resolution); });
}

int EvostreamManager::openRTMP(const std::string& uuid, int resolution, std::string& feedName) {
  return impl_->onEntry(uuid, resolution, "EvoCameraEntry::openRTMP failure",
                        [&](EvoCameraEntry& entry) { return entry.openRTMP(resolution, feedName); });
}

int EvostreamManager::closeRTMP(const std::string& uuid, int resolution) {
  return impl_->onEntry(uuid, resolution, "EvoCameraEntry::closeRTMP failure",
                        [&](EvoCameraEntry& entry) { return entry.closeRTMP(resolution); });
}

int EvostreamManager::openRecordChunked(const std::string& uuid, int resolution, const std::string& folder,
                                        int32_t chunkLenSec, const std::string& playlistType, int32_t playlistLength,
                                        int32_t playlistRetention) {
  return impl_->onEntry(uuid, resolution, "EvoCameraEntry::openRecordChunked failure", [&](EvoCameraEntry& entry) {
    return entry.openRecordChunked(resolution, folder, chunkLenSec, playlistType, playlistLength, playlistRetention);
  });
}

int EvostreamManager::closeRecordChunked(const std::string& uuid, int resolution, const std::string& folder) {
  return impl_->onEntry(uuid, resolution, "EvoCameraEntry::closeRecordChunked failure",
                        [&](EvoCameraEntry& entry) { return entry.closeRecordChunked(resolution, folder); });
}

int EvostreamManager::listStreams(std::map<std::string, EvoStreamStat>& stats) {
  return impl_->evostream_->listStreams(stats);
}
