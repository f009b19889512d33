// NvrApi against simulated cameras (real sshd), the media server stand-in
// and a simulated controller: adding and removing cameras across the four
// registries, refusals before any SSH connection, a failure at each later
// step of an add taken back whole, the lost-camera road, the camera
// operations and the motion timer around the changes of a camera.
#include "nvr/core/nvr_api.h"

#include <gtest/gtest.h>

#include <atomic>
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

  // A uuid never added: unknown, and every registry says so.
  EXPECT_EQ(-1, rig.api().removeCamera("nope", status));
  EXPECT_EQ(kStsErrorCameraNotManagedByThisNvr, status);
  const std::string log = rig.log();
  EXPECT_TRUE(has(log, "Failed to remove camera from CameraStateResolver, uuid=nope"));
  EXPECT_TRUE(has(log, "Failed to remove camera from EvostreamManager, uuid=nope"));
  EXPECT_TRUE(has(log, "Failed to remove camera from CameraApiResolver, uuid=nope"));
  bool alive = true;
  EXPECT_EQ(-1, rig.api().pingCamera("nope", alive));

  // After "quit": every registry empty, no timer ticks any more (the ping
  // flag keeps its value).
  ASSERT_EQ(0, rig.api().removeAllCameras());
  EXPECT_EQ("0 0 0 1 0", rig.where("cam-0"));
  ASSERT_EQ(0, rig.api().listCameras(json));
  EXPECT_EQ("[]", json);
  // A job queued before the removal may still run and log; ticks after it
  // would log once the queue has run dry.
  ASSERT_TRUE(waitUntil([&] { return rig.queue().checkState(nullptr); }, 5000));
  const size_t quitAt = rig.log().size();
  EXPECT_FALSE(
      waitUntil([&] { return has(rig.log().substr(quitAt), "Failed to resolve CameraApi, uuid=cam-0"); }, 1000));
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

TEST(NvrApiRegistryTest, FailureAtEachLaterAddStepTakesEverythingBack) {
  QRVN_IN_PRIVATE_NAMESPACES();
  NvrApiRig rig(1);
  ASSERT_TRUE(rig.ok()) << rig.error();
  const struct {
    int step;
    const char* message;
  } steps[] = {
      {8, "Failed to grow threads pool to 34 threads, uuid=cam-0"},
      {9, "Failed to add camera to Evostream, uuid=cam-0 ALL THREADS SIGNALED TO TERMINATE"},
      {10, "Camera already managed, uuid=cam-0"},
      {11, "Camera events manager error, uuid=cam-0"},
      {12, "Camera events manager error, uuid=cam-0"},
  };
  int failures = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    NvrApi_impl::failAddAtStep = s.step;
    std::string status;
    EXPECT_EQ(-1, rig.add(0, status));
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
  NvrApi_impl::failAddAtStep = 0;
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
