#include "nvr/media/evostream_entries.h"

#include "nvr/media/evostream_api.h"
#include "nvr/runtime/common.h"

EvoCameraStreamPullEntry::~EvoCameraStreamPullEntry() {
  if (!created_) return;
  if (evostream_->removePullPushConfig(configId_, false) != 0) LOG_ERROR("Evostream removePullPushConfig failure");
}

RefCntEvoCameraStreamPullEntry::~RefCntEvoCameraStreamPullEntry() { entry_.reset(); }

int RefCntEvoCameraStreamPullEntry::addRef() {
  AutoLock lock(mutex_);
  if (refCount_ != 0) {
    ++refCount_;
    return 0;
  }
  std::shared_ptr<EvoCameraStreamPullEntry> entry = std::make_shared<EvoCameraStreamPullEntry>(evostream_);
  if (evostream_->pullStream(uri_, true, 1, localStreamName_, entry->configId_) == 0) {
    entry->created_ = true;
  } else {
    LOG_ERROR("Evostream pullStream failure");
  }
  // The entry replaced here, if any, was refused: releasing it sends nothing.
  entry_ = entry;
  if (!entry->created_) {
    LOG_ERROR("EvoCameraStreamPullEntry creation failure");
    return -1;
  }
  refCount_ = 1;
  return 0;
}

int RefCntEvoCameraStreamPullEntry::decRef() {
  AutoLock lock(mutex_);
  if (refCount_ <= 0) {
    LOG_ERROR("decRef failure");
    return -1;
  }
  if (--refCount_ == 0) entry_.reset();  // removes the pull under the mutex
  return 0;
}

int32_t RefCntEvoCameraStreamPullEntry::refCount() {
  AutoLock lock(mutex_);
  return refCount_;
}

EvoCameraStreamHlsEntry::EvoCameraStreamHlsEntry(Evostream* evostream, RefCntEvoCameraStreamPullEntry* pullRef,
                                                 const EvoHlsParams& params, bool removeHlsHdsFiles)
    : evostream_(evostream), pullRef_(pullRef), removeHlsHdsFiles_(removeHlsHdsFiles) {
  if (pullRef_->addRef() != 0) {
    LOG_ERROR("RefCntEvoCameraStreamPullEntry::addRef failure");
    return;
  }
  if (evostream_->createHlsStream(params.localStreamNames, params.targetFolder, params.keepAlive,
                                  params.overwriteDestination, params.staleRetentionCount, params.cleanupDestination,
                                  params.groupName, params.playlistType, params.playlistLength, params.chunkLength,
                                  params.chunkOnIdr, configId_) != 0) {
    LOG_ERROR("Evostream createHlsStream failure");
    // A pull made for this output alone goes away again at once.
    pullRef_->decRef();
    return;
  }
  created_ = true;
}

EvoCameraStreamHlsEntry::~EvoCameraStreamHlsEntry() {
  if (!created_) return;
  if (evostream_->removePullPushConfig(configId_, removeHlsHdsFiles_) != 0) {
    // The output may still be running: keep its pull until the pipeline goes.
    LOG_ERROR("Evostream removePullPushConfig failure");
    return;
  }
  if (pullRef_->decRef() != 0) LOG_ERROR("RefCntEvoCameraStreamPullEntry::decRef failure");
}

RefCntEvoCameraStreamHlsEntry::~RefCntEvoCameraStreamHlsEntry() { entry_.reset(); }

int RefCntEvoCameraStreamHlsEntry::addRef() {
  AutoLock lock(mutex_);
  if (refCount_ != 0) {
    ++refCount_;
    return 0;
  }
  std::shared_ptr<EvoCameraStreamHlsEntry> entry =
      std::make_shared<EvoCameraStreamHlsEntry>(evostream_, pullRef_, params_, removeHlsHdsFiles_);
  entry_ = entry;  // replaces, if anything, an entry that was never created
  if (!entry->created()) {
    LOG_ERROR("EvoCameraStreamHlsEntry creation failure");
    return -1;
  }
  refCount_ = 1;
  return 0;
}

int RefCntEvoCameraStreamHlsEntry::decRef() {
  AutoLock lock(mutex_);
  if (refCount_ <= 0) {
    LOG_ERROR("decRef failure");
    return -1;
  }
  if (--refCount_ == 0) entry_.reset();  // removes the output and its pull reference under the mutex
  return 0;
}

int32_t RefCntEvoCameraStreamHlsEntry::refCount() {
  AutoLock lock(mutex_);
  return refCount_;
}
