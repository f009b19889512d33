// NvrApi against simulated cameras (real sshd), the media server stand-in
// and a simulated controller: adding and removing cameras across the four
// registries, refusals before any SSH connection, a failure at each later
// step of an add taken back whole, a removal racing an add of the same
// uuid, the lost-camera road, the camera operations and the motion timer
// around the changes of a camera.
#include "nvr/core/nvr_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "nvr/runtime/rpc_status.h"
#include "tests/nvr/core/core_api_rig.h"

namespace {

using qrvntest::NvrApiRig;
using qrvntest::waitUntil;

const char* const kManaged = "1 1 1 1 0";
const char* const kUnknown = "0 0 0 0 0";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(NvrApiRegistryTest, AddsGrowThePoolAndRefusalsCostNoConnection) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(3, 2);
  ASSERT_TRUE(rig.ok()) << rig.error();
  EXPECT_EQ(30, rig.workers());
  std::string status;
  ASSERT_EQ(0, rig.add(0, status)) << status;
  EXPECT_EQ(kStsOk, status);
  EXPECT_EQ(kManaged, rig.where("cam-0"));
  EXPECT_EQ(34, rig.workers());
  // A duplicate is refused before any connection: the camera's sshd log
  // does not change.
  const std::string log0 = rig.camera(0).camera.sshdLog();
  CameraInfo info;
  EXPECT_EQ(-1, rig.api().addCamera(rig.params(0), info, status));
  EXPECT_EQ(kStsErrorCameraAlreadyManagedByThisNvr, status);
  EXPECT_EQ(log0, rig.camera(0).camera.sshdLog());
  EXPECT_TRUE(has(rig.log(), "Camera already managed, uuid=cam-0"));
  ASSERT_EQ(0, rig.add(1, status)) << status;
  EXPECT_EQ(38, rig.workers());

  // The limit is refused before any connection too.
  const std::string log2 = rig.camera(2).camera.sshdLog();
  EXPECT_EQ(-1, rig.add(2, status));
  EXPECT_EQ(kStsErrorManagedCamerasLimitReached, status);
  EXPECT_EQ(log2, rig.camera(2).camera.sshdLog());
  EXPECT_TRUE(has(rig.log(), "Maximum allowed amount of managed cameras reached, cannot add uuid=cam-2"));

  std::string json;
  ASSERT_EQ(0, rig.api().listCameras(json));
  const std::string host = rig.camera(0).camera.host();
  EXPECT_EQ("[{\"uuid\": \"cam-0\", \"host\": \"" + host + "\"}, {\"uuid\": \"cam-1\", \"host\": \"" + host + "\"}]",
            json);

  // Remove both, add one again: the pool stays at 38.
  ASSERT_EQ(0, rig.api().removeCamera("cam-0", status));
  ASSERT_EQ(0, rig.api().removeCamera("cam-1", status));
  EXPECT_EQ(kUnknown, rig.where("cam-0"));
  ASSERT_EQ(0, rig.api().listCameras(json));
  EXPECT_EQ("[]", json);
  ASSERT_EQ(0, rig.add(0, status)) << status;
  EXPECT_EQ(kManaged, rig.where("cam-0"));
  EXPECT_EQ(38, rig.workers());

  // A uuid never added: unknown, every registry says so, and nothing of it
  // stays behind (no timer context), however many such uuids come.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(-1, rig.api().removeCamera("nope" + std::to_string(i), status));
    EXPECT_EQ(kStsErrorCameraNotManagedByThisNvr, status);
  }
  const std::string log = rig.log();
  EXPECT_TRUE(has(log, "Failed to remove camera from CameraStateResolver, uuid=nope0"));
  EXPECT_TRUE(has(log, "Failed to remove camera from EvostreamManager, uuid=nope0"));
  EXPECT_TRUE(has(log, "Failed to remove camera from CameraApiResolver, uuid=nope0"));
  for (int i = 0; i < 50; ++i) {
    AutoMutex* left = nullptr;
    ASSERT_EQ(0, rig.impl().eventsManager.findCameraMutex("nope" + std::to_string(i), &left));
    EXPECT_EQ(nullptr, left) << i;
  }
  // A removed camera keeps its context (and its mutex) for the next add.
  AutoMutex* kept = nullptr;
  ASSERT_EQ(0, rig.impl().eventsManager.findCameraMutex("cam-1", &kept));
  EXPECT_NE(nullptr, kept);
  bool alive = true;
  EXPECT_EQ(-1, rig.api().pingCamera("nope0", alive));

  // After "quit": every registry empty, no timer ticks any more (the ping
  // flag keeps its value).
  ASSERT_EQ(0, rig.api().removeAllCameras());
  EXPECT_EQ("0 0 0 1 0", rig.where("cam-0"));
  ASSERT_EQ(0, rig.api().listCameras(json));
  EXPECT_EQ("[]", json);
  // A ping queued before the stop may still run; none comes after it.
  ASSERT_TRUE(waitUntil([&] { return rig.queue().checkState(nullptr); }, 10000));
  const size_t quiet = rig.log().size();
  EXPECT_FALSE(waitUntil(
      [&] { return has(rig.log().substr(quiet), "Failed to resolve CameraApi, uuid=cam-0"); }, 1000));
}

TEST(NvrApiRegistryTest, ConcurrentAddsOfOneCameraLetExactlyOneIn) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(1);
  ASSERT_TRUE(rig.ok()) << rig.error();
  auto sessions = [&rig](const char* what) { return count(rig.camera(0).camera.sshdLog(), what); };
  int results[2] = {9, 9};
  std::string statuses[2];
  int accepted = 0;
  int closed = 0;
  // Two connects to one camera may collide on its single motion file (the
  // camera hands each reading to one reader): such a round is run again.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(waitUntil([&] { return sessions("Accepted password") == sessions("Disconnected from user"); }, 10000));
    accepted = sessions("Accepted password");
    closed = sessions("Disconnected from user");
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        ++started;
        while (started.load() < 2) {
        }
        CameraInfo info;
        results[t] = rig.api().addCamera(rig.params(0), info, statuses[t]);
      });
    }
    for (std::thread& t : threads) t.join();
    if (statuses[0] != kStsErrorMotionDataRead && statuses[1] != kStsErrorMotionDataRead) break;
    std::string status;
    rig.api().removeCamera("cam-0", status);
  }
  EXPECT_EQ(-1, results[0] + results[1]) << statuses[0] << " / " << statuses[1];
  const std::string& loser = results[0] == -1 ? statuses[0] : statuses[1];
  EXPECT_EQ(kStsErrorCameraAlreadyManagedByThisNvr, loser);
  EXPECT_EQ(kManaged, rig.where("cam-0"));
  // Both connected; the loser's three sessions were closed, the winner's
  // stay open.
  EXPECT_TRUE(waitUntil(
      [&] {
        return sessions("Accepted password") == accepted + 6 && sessions("Disconnected from user") == closed + 3;
      },
      10000))
      << rig.camera(0).camera.sshdLog();
}

// Fails one step of an add, or holds the add there until released (never
// longer than a budget).
class AddStepGate : public AddStepHook {
 public:
  explicit AddStepGate(AddStep step, bool fail = false) : step_(step), fail_(fail) {}
  int beforeStep(AddStep step) override {
    if (step != step_) return 0;
    if (fail_) return -1;
    std::unique_lock<std::mutex> lock(mutex_);
    reached_ = true;
    cond_.notify_all();
    cond_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    return 0;
  }
  bool waitReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(30), [this] { return reached_; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    cond_.notify_all();
  }

 private:
  const AddStep step_;
  const bool fail_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool reached_ = false;
  bool released_ = false;
};

TEST(NvrApiRegistryTest, FailureAtEachLaterAddStepTakesEverythingBack) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(1);
  ASSERT_TRUE(rig.ok()) << rig.error();
  const struct {
    AddStep step;
    const char* message;
  } steps[] = {
      {AddStep::kPoolGrowth, "Failed to grow threads pool to 34 threads, uuid=cam-0"},
      {AddStep::kMediaServer, "Failed to add camera to Evostream, uuid=cam-0 ALL THREADS SIGNALED TO TERMINATE"},
      {AddStep::kStateRegistry, "Camera already managed, uuid=cam-0"},
      {AddStep::kCameraMutex, "Camera events manager error, uuid=cam-0"},
      {AddStep::kPingTimer, "Camera events manager error, uuid=cam-0"},
  };
  int failures = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.step));
    AddStepGate failing(s.step, true);
    rig.impl().addStepHook = &failing;
    std::string status;
    EXPECT_EQ(-1, rig.add(0, status));
    rig.impl().addStepHook = nullptr;
    EXPECT_EQ(kStsErrorUnspecified, status);
    EXPECT_TRUE(has(rig.log(), s.message));
    EXPECT_EQ(kUnknown, rig.where("cam-0"));
    EXPECT_EQ(0, qrvntest::simEvostreamConfigCount());
    // The camera object went with the add: its three sessions are closed.
    ++failures;
    EXPECT_TRUE(waitUntil(
        [&] { return count(rig.camera(0).camera.sshdLog(), "Disconnected from user") == 3 * failures; }, 10000))
        << rig.camera(0).camera.sshdLog();
  }
  // The media server refusing for real: the uuid is already registered
  // there. The other registrations go; the foreign entry stays.
  ASSERT_EQ(0, rig.evo().addCamera("cam-0", "127.0.0.1", 554, false, "", ""));
  std::string status;
  EXPECT_EQ(-1, rig.add(0, status));
  EXPECT_EQ("0 1 0 0 0", rig.where("cam-0"));
  ASSERT_EQ(0, rig.evo().removeCamera("cam-0"));

  ASSERT_EQ(0, rig.add(0, status)) << status;
  EXPECT_EQ(kManaged, rig.where("cam-0"));
}

// A removal of a uuid whose add is under way, at every step of the add's
// registration and at times spread over its connect: whatever the
// interleaving, the camera ends either fully managed (the removal refused
// with "not managed") or not known at all (the removal answered ok), every
// registry, the timers and the camera list agree, and the uuid can be
// added afresh. Run under TSan too.
TEST(NvrApiRegistryTest, RemovalRacingAnAddOfTheSameUuid) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(1);
  ASSERT_TRUE(rig.ok()) << rig.error();
  const std::string uuid = "cam-0";
  // One trial: the add, and the removal once started() says so.
  auto trial = [&](const std::function<void()>& started, const std::function<void()>& removing) {
    int added = 9;
    int removed = 9;
    std::string addStatus, removeStatus;
    std::thread adder([&] { added = rig.add(0, addStatus); });
    started();
    std::thread remover([&] { removed = rig.api().removeCamera(uuid, removeStatus); });
    removing();
    adder.join();
    remover.join();
    ASSERT_EQ(0, added) << addStatus;
    const std::string where = rig.where(uuid);
    std::string json;
    ASSERT_EQ(0, rig.api().listCameras(json));
    if (removed == 0) {
      EXPECT_EQ(kStsOk, removeStatus);
      EXPECT_EQ(kUnknown, where);
      EXPECT_EQ("[]", json);
    } else {
      EXPECT_EQ(kStsErrorCameraNotManagedByThisNvr, removeStatus);
      EXPECT_EQ(kManaged, where);
      EXPECT_TRUE(has(json, uuid)) << json;
      ASSERT_EQ(0, rig.api().removeCamera(uuid, removeStatus));
    }
    // Afresh: managed, then gone again for the next trial.
    ASSERT_EQ(0, rig.add(0, addStatus)) << addStatus;
    EXPECT_EQ(kManaged, rig.where(uuid));
    ASSERT_EQ(0, rig.api().removeCamera(uuid, removeStatus));
    EXPECT_EQ(kUnknown, rig.where(uuid));
  };

  // The add held at each step while the removal runs for a while.
  const struct {
    AddStep step;
    int holdMs;
  } holds[] = {{AddStep::kPoolGrowth, 200}, {AddStep::kMediaServer, 100}, {AddStep::kStateRegistry, 50},
               {AddStep::kCameraMutex, 20},  {AddStep::kPingTimer, 100},   {AddStep::kPingTimer, 0}};
  for (const auto& h : holds) {
    SCOPED_TRACE("step " + std::to_string(static_cast<int>(h.step)) + ", held " + std::to_string(h.holdMs) + " ms");
    AddStepGate gate(h.step);
    rig.impl().addStepHook = &gate;
    trial([&] { ASSERT_TRUE(gate.waitReached()); },
          [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(h.holdMs));
            gate.release();
          });
    rig.impl().addStepHook = nullptr;
    if (::testing::Test::HasFatalFailure()) return;
  }
  // No hold: the removal sent at times spread over the add's connect.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(0, rig.add(0));
  const int connectMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
  std::string status;
  ASSERT_EQ(0, rig.api().removeCamera(uuid, status));
  for (int part = 0; part <= 6; ++part) {
    const int delayMs = connectMs * part / 5;
    SCOPED_TRACE("removal after " + std::to_string(delayMs) + " ms");
    trial([&] { std::this_thread::sleep_for(std::chrono::milliseconds(delayMs)); }, [] {});
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_FALSE(has(rig.log(), "Failed to add camera to Evostream"));
}

TEST(NvrApiRegistryTest, HalfRegisteredCameraStillLeavesEveryRegistry) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(1);
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_EQ(0, rig.add(0));
  // Something took the state out already: the removal still empties the
  // media server manager and the camera registry.
  ASSERT_EQ(0, rig.impl().cameraStates.remove("cam-0"));
  std::string status;
  EXPECT_EQ(0, rig.api().removeCamera("cam-0", status));
  EXPECT_EQ(kUnknown, rig.where("cam-0"));
  EXPECT_TRUE(has(rig.log(), "Failed to remove camera from CameraStateResolver, uuid=cam-0"));
  ASSERT_EQ(0, rig.add(0, status)) << status;
}

TEST(NvrApiRegistryTest, LostCameraLeavesEverythingAndIsNotifiedOnce) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(2);
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_EQ(0, rig.add(0));
  ASSERT_EQ(0, rig.add(1));
  FullTimeRecParams rec;
  rec.enabled = true;
  rec.path = rig.dir() + "/rec";
  rec.chunkLenSec = 10;
  rec.playlistType = "rolling";
  std::string status;
  ASSERT_EQ(0, rig.api().setFullTimeRec("cam-0", rec, status)) << status;
  ASSERT_EQ(2, qrvntest::simEvostreamConfigCount());

  ASSERT_EQ(0, rig.camera(0).camera.stop());
  ASSERT_TRUE(waitUntil([&] { return rig.lostNotifications("cam-0") == 1; }, 20000)) << rig.log();
  EXPECT_TRUE(has(rig.log(), "Lost connection to camera, bAlive=0, res="));
  EXPECT_EQ(kUnknown, rig.where("cam-0"));
  EXPECT_EQ(0, qrvntest::simEvostreamConfigCount());
  // No second notice while further periods pass; the other camera stays.
  EXPECT_FALSE(waitUntil([&] { return rig.lostNotifications("cam-0") > 1; }, 1500));
  EXPECT_EQ(kManaged, rig.where("cam-1"));
  EXPECT_EQ(0, rig.lostNotifications("cam-1"));
  EXPECT_EQ(-1, rig.api().setFullTimeRec("cam-0", rec, status));
  EXPECT_EQ(kStsErrorCameraNotManagedByThisNvr, status);
}

// A ping pings outside every lock. When it fails after the controller
// removed its camera and added the uuid again (here with another camera),
// the camera added since stays managed and no "lostCamera" goes out: the
// re-add done before the failure, or held at a step of its registration
// when the failure comes (the lost road then waits for it). The ping waits
// for its answer at most the camera's command budget; a trial whose re-add
// took longer shows nothing and is tried again.
TEST(NvrApiRegistryTest, LatePingFailureLeavesTheCameraAddedSince) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(2);
  ASSERT_TRUE(rig.ok()) << rig.error();
  const std::string uuid = "cam-0";
  struct Case {
    const char* what;
    bool held;
    AddStep step;
  };
  const Case cases[] = {
      {"re-added before the failure", false, AddStep::kPoolGrowth},
      {"re-add registering", true, AddStep::kPoolGrowth},
      {"re-add arming its ping timer", true, AddStep::kPingTimer},
  };
  qrvnsim::SimCamera& pinged = rig.camera(0).camera;
  const char* const lost = "Lost connection to camera, bAlive=0, res=0, uuid=cam-0";
  // One trial; shown stays false when the ping answered before the re-add.
  auto trial = [&](const Case& c, bool& shown) {
    std::string status;
    ASSERT_EQ(0, rig.add(0, status)) << status;
    // Pinged by hand below: the timer's own pings would race that one.
    ASSERT_EQ(0, rig.setPing(uuid, false));
    ASSERT_TRUE(waitUntil([&] { return rig.queue().checkState(nullptr); }, 10000)) << "a ping still running";
    const int calls = rig.camera(0).countCommands("vy2mgr set 10000");
    const int lostLogged = count(rig.log(), lost);
    const int lostSent = rig.lostNotifications(uuid);
    ASSERT_TRUE(pinged.setSwitch("vy2mgr_hold"));
    ASSERT_TRUE(pinged.setSwitch("vy2mgr_fail"));
    bool alive = true;
    std::atomic<int> pingResult{9};
    std::thread ping([&] { pingResult = rig.api().pingCamera(uuid, alive); });
    // The ping has resolved camera 0 and waits for its answer.
    const bool asked = waitUntil([&] { return rig.camera(0).countCommands("vy2mgr set 10000") > calls; }, 10000);
    EXPECT_TRUE(asked);
    int removed = -9;
    int added = -9;
    std::string addStatus;
    AddStepGate gate(c.step);
    std::thread adder;
    if (asked) {
      removed = rig.api().removeCamera(uuid, status);
      if (c.held) rig.impl().addStepHook = &gate;
      adder = std::thread([&] {
        CameraInfo info;
        added = rig.api().addCamera(rig.params(1, uuid), info, addStatus);
      });
      if (c.held) {
        EXPECT_TRUE(gate.waitReached());
      } else {
        adder.join();
      }
      shown = pingResult == 9;
    }
    // The answer: a failure. With the re-add held, the lost road runs
    // into it before it is released.
    pinged.clearSwitch("vy2mgr_hold");
    if (shown && c.held) {
      EXPECT_TRUE(waitUntil([&] { return count(rig.log(), lost) > lostLogged; }, 10000));
    }
    gate.release();
    ping.join();
    if (adder.joinable()) adder.join();
    rig.impl().addStepHook = nullptr;
    pinged.clearSwitch("vy2mgr_fail");
    EXPECT_EQ(0, removed);
    EXPECT_EQ(0, added) << addStatus;
    if (shown) {
      EXPECT_EQ(0, pingResult.load());
      EXPECT_FALSE(alive);
      EXPECT_EQ(kManaged, rig.where(uuid)) << rig.log();
      EXPECT_FALSE(waitUntil([&] { return rig.lostNotifications(uuid) > lostSent; }, 1500)) << rig.log();
      // The new camera's own pings go on, to the other camera.
      const int newCalls = rig.camera(1).countCommands("vy2mgr set 10000");
      EXPECT_TRUE(waitUntil([&] { return rig.camera(1).countCommands("vy2mgr set 10000") >= newCalls + 2; }, 10000));
      EXPECT_EQ(kManaged, rig.where(uuid));
    }
    rig.api().removeCamera(uuid, status);
    // Whatever the trial queued (a notice, a last ping) is done before the next.
    EXPECT_TRUE(waitUntil([&] { return rig.queue().checkState(nullptr); }, 10000));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown && !::testing::Test::HasFatalFailure(); ++attempt) trial(c, shown);
    EXPECT_TRUE(shown) << "the re-add took longer than the ping's command budget three times";
  }
}

// The media server pulls from the camera's own RTSP port unless the add
// overrides it.
TEST(NvrApiRegistryTest, RtspPortOverrideReachesThePull) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(1);
  ASSERT_TRUE(rig.ok()) << rig.error();
  FullTimeRecParams rec;
  rec.enabled = true;
  rec.path = rig.dir() + "/rec";
  rec.chunkLenSec = 10;
  rec.playlistType = "rolling";
  for (int override : {0, 8554}) {
    SCOPED_TRACE(override);
    CameraAddParams p = rig.params(0);
    p.rtspPortOverride = override;
    CameraInfo info;
    std::string status;
    ASSERT_EQ(0, rig.api().addCamera(p, info, status)) << status;
    ASSERT_EQ(0, rig.api().setFullTimeRec("cam-0", rec, status)) << status;
    const std::vector<std::string> pulls = qrvntest::simEvostreamCalls("pullStream");
    ASSERT_FALSE(pulls.empty());
    const int expected = override != 0 ? override : info.rtspPort;
    EXPECT_TRUE(has(pulls.back(), "127.0.0.1:" + std::to_string(expected) + "/")) << pulls.back();
    ASSERT_EQ(0, rig.api().removeCamera("cam-0", status));
  }
}

TEST(NvrApiOperationsTest, ResolvingOperationsForwardOrReportTheCameraUnknown) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(1);
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_EQ(0, rig.add(0));
  std::string status;
  EXPECT_EQ(0, rig.api().saveJpegSnapshot("cam-0", 1, rig.dir() + "/snap.jpeg", status)) << status;
  EXPECT_FALSE(qrvntest::readFile(rig.dir() + "/snap.jpeg").empty());
  CameraStat stat;
  EXPECT_EQ(0, rig.api().getCameraStat("cam-0", stat));
  MotionZone whole;
  whole.sensitivity = 10;
  EXPECT_EQ(0, rig.api().setZonesMap("cam-0", ZoneMap{{0, whole}}));

  status.clear();
  EXPECT_EQ(-1, rig.api().saveSupport("nope", rig.dir() + "/support", status));
  EXPECT_EQ(kStsErrorCameraNotManagedByThisNvr, status);
  status.clear();
  EXPECT_EQ(-1, rig.api().saveJpegSnapshot("nope", 0, rig.dir() + "/s.jpeg", status));
  EXPECT_EQ(kStsErrorCameraNotManagedByThisNvr, status);
  EXPECT_EQ(-1, rig.api().getCameraStat("nope", stat));
  EXPECT_EQ(-1, rig.api().setZonesMap("nope", ZoneMap{{0, whole}}));
  FullTimeRecParams rec;
  EXPECT_EQ(-1, rig.api().setFullTimeRec("nope", rec, status));
  EXPECT_EQ(kStsErrorCameraNotManagedByThisNvr, status);
  ConfigValueMap values;
  std::string ntp;
  EXPECT_EQ(-1, rig.api().updateConfigFile("nope", values, false, ntp, status));
  EXPECT_EQ(kStsErrorCameraNotManagedByThisNvr, status);
  EXPECT_EQ(-1, rig.api().rebootCamera("nope"));
  const std::string log = rig.log();
  EXPECT_TRUE(has(log, "Failed to resolve CameraApi, uuid=nope"));
  EXPECT_TRUE(has(log, "Failed to resolve CameraState, uuid=nope"));
}

TEST(NvrApiOperationsTest, ChangesPauseTheMotionTimerAndRestoreItAsTheOutcomeNeeds) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(2);
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_EQ(0, rig.add(0));
  ASSERT_EQ(0, rig.add(1));
  const std::string uuid = "cam-0";
  std::string status;
  std::string ntp;

  // Configuration update: restored after success and after failure; off
  // stays off.
  for (bool before : {true, false}) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(std::string(before ? "on" : "off") + (fail ? " failing" : ""));
      rig.setMotion(uuid, before);
      ConfigValueMap values;
      // Out of range: the camera's configuration refuses it.
      if (fail) values["videoBrightness"] = ConfigValue(500);
      EXPECT_EQ(fail ? -1 : 0, rig.api().updateConfigFile(uuid, values, false, ntp, status)) << status;
      EXPECT_EQ(fail ? kStsErrorConfig : kStsOk, status);
      EXPECT_EQ(before, rig.motionOn(uuid));
    }
  }
  EXPECT_TRUE(has(rig.log(), "Failed to updateConfigFile, uuid=cam-0"));

  // A rejected firmware image: the motion timer comes back.
  rig.setMotion(uuid, true);
  ASSERT_TRUE(qrvntest::writeFile(rig.dir() + "/fw.bin", "not a firmware image"));
  EXPECT_EQ(-1, rig.api().updateFirmware(uuid, rig.dir() + "/fw.bin", status));
  EXPECT_EQ(kStsErrorFirmwareImageCorrupt, status);
  EXPECT_TRUE(rig.motionOn(uuid));
  EXPECT_TRUE(has(rig.log(), "Failed to updateFirmware, uuid=cam-0"));
  // An accepted one: the camera restarts, the motion timer stays off.
  rig.setMotion("cam-1", true);
  ASSERT_TRUE(qrvntest::writeFile(rig.dir() + "/good.bin", "SIMFWIMG good image SIMFWEND"));
  EXPECT_EQ(0, rig.api().updateFirmware("cam-1", rig.dir() + "/good.bin", status)) << status;
  EXPECT_FALSE(rig.motionOn("cam-1"));

  // A reboot: off while it runs and after it succeeded; the ping stays.
  ASSERT_TRUE(rig.camera(0).camera.installProgram(
      "reboot", "#!/bin/dash\ni=0\nwhile [ ! -f /tmp/go ] && [ $i -lt 40 ]; do sleep 0.1; i=$((i+1)); done\n"));
  int rebooted = 9;
  std::thread reboot([&] { rebooted = rig.api().rebootCamera(uuid); });
  EXPECT_TRUE(waitUntil([&] { return !rig.motionOn(uuid); }, 4000));
  // No motion job starts while the camera is held (ten periods and more;
  // one queued just before the pause may still finish).
  const std::string motionJob = "Camera motion analysis failure, uuid=cam-0";
  const int motionJobs = count(rig.log(), motionJob);
  EXPECT_FALSE(waitUntil([&] { return count(rig.log(), motionJob) > motionJobs + 1; }, 500));
  rig.camera(0).camera.writeFile("/tmp/go", "");
  reboot.join();
  EXPECT_EQ(0, rebooted);
  EXPECT_EQ("1 1 1 1 0", rig.where(uuid));
}

}  // namespace

namespace {

// Ten cameras added, used, pinged, removed and added again from many
// threads at once, while their timers tick; then every camera removed while
// single removals still run. Run under TSan too.
TEST(NvrApiConcurrencyTest, TenCamerasFromManyThreads) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const int kCameras = 10;
  NvrApiRig rig(kCameras);
  ASSERT_TRUE(rig.ok()) << rig.error();
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCameras; ++i) {
    threads.emplace_back([&rig, &added, i] {
      const std::string uuid = rig.uuid(static_cast<size_t>(i));
      std::string status;
      for (int round = 0; round < 2; ++round) {
        if (rig.add(static_cast<size_t>(i), status) != 0) continue;
        ++added;
        bool alive = false;
        rig.api().pingCamera(uuid, alive);
        CameraStat stat;
        rig.api().getCameraStat(uuid, stat);
        FullTimeRecParams rec;
        rec.enabled = true;
        rec.path = rig.dir() + "/rec/" + uuid;
        rec.chunkLenSec = 10;
        rec.playlistType = "rolling";
        rig.api().setFullTimeRec(uuid, rec, status);
        ConfigValueMap values;
        std::string ntp;
        rig.api().updateConfigFile(uuid, values, false, ntp, status);
        rec.enabled = false;
        rig.api().setFullTimeRec(uuid, rec, status);
        if (round == 0) rig.api().removeCamera(uuid, status);
      }
    });
  }
  // Readers of the registry meanwhile.
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    std::string json;
    while (!stop) {
      rig.api().listCameras(json);
      bool alive = false;
      rig.api().pingCamera(rig.uuid(0), alive);
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(2 * kCameras, added.load()) << rig.log();
  std::string json;
  ASSERT_EQ(0, rig.api().listCameras(json));
  for (int i = 0; i < kCameras; ++i) EXPECT_TRUE(has(json, rig.uuid(static_cast<size_t>(i)))) << json;

  // Every camera removed while single removals run.
  std::vector<std::thread> removers;
  for (int i = 0; i < kCameras; i += 2) {
    removers.emplace_back([&rig, i] {
      std::string status;
      rig.api().removeCamera(rig.uuid(static_cast<size_t>(i)), status);
    });
  }
  EXPECT_EQ(0, rig.api().removeAllCameras());
  for (std::thread& t : removers) t.join();
  stop = true;
  lister.join();
  ASSERT_EQ(0, rig.api().listCameras(json));
  EXPECT_EQ("[]", json);
  EXPECT_EQ(0, qrvntest::simEvostreamConfigCount());
  EXPECT_EQ(0, rig.lostNotifications(rig.uuid(0)));
}

}  // namespace
