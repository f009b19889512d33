// Debug helpers: the lines they log for maps of names and entries.
#include <gtest/gtest.h>

#include "nvr/camconfig/camera_config_debug.h"
#include "tests/support/log_capture.h"

namespace {

TEST(ConfigDebugTest, MapsAreLoggedInKeyOrder) {
  qrvntest::LogCapture log;
  logNameMap({{"videoHue", "video.hue"}, {"audioVolume", "video.audiotrack.volume"}});
  logEntryMap({{"video.status", std::make_shared<ConfigFileEntryContainerIntRange>("video.status", 1, 0, 1)},
               {"system.timezone", std::make_shared<ConfigFileEntryContainerGenericString>("system.timezone", "GMT")}});
  logStringLength("four");
  logString(copyString("text"));
  EXPECT_EQ(
      "*** audioVolume -> video.audiotrack.volume\n"
      "*** videoHue -> video.hue\n"
      "*** system.timezone -> type=String sVal=GMT\n"
      "*** video.status -> type=Int iVal=1\n"
      "4\n"
      "text\n",
      log.text());
}

}  // namespace
