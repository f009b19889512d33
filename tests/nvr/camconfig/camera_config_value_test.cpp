// ConfigValue: construction from integers, the String form, comparison and
// the debug text.
#include <gtest/gtest.h>

#include "nvr/camconfig/camera_config_value.h"

namespace {

TEST(ConfigValueTest, IntegerConstructionCarriesDecimalText) {
  const struct {
    int32_t n;
    const char* text;
  } cases[] = {{0, "0"}, {-27, "-27"}, {554, "554"}, {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}};
  for (const auto& c : cases) {
    ConfigValue v(c.n);
    EXPECT_EQ(ConfigValue::Int, v.type);
    EXPECT_EQ(c.n, v.iVal);
    EXPECT_EQ(c.text, v.sVal);
  }
  ConfigValue fresh;
  EXPECT_EQ(ConfigValue::Int, fresh.type);
  EXPECT_EQ(0, fresh.iVal);
  EXPECT_EQ("0", fresh.sVal);
}

TEST(ConfigValueTest, ComparisonLooksOnlyAtTheFieldOfTheType) {
  ConfigValue staleText(5);
  staleText.sVal = "other";
  EXPECT_TRUE(sameConfigValue(ConfigValue(5), staleText));
  EXPECT_FALSE(sameConfigValue(ConfigValue(5), ConfigValue(6)));
  ConfigValue a = ConfigValue::text("x");
  ConfigValue b = ConfigValue::text("x");
  b.iVal = 9;
  EXPECT_TRUE(sameConfigValue(a, b));
  EXPECT_FALSE(sameConfigValue(a, ConfigValue::text("x ")));
  EXPECT_FALSE(sameConfigValue(ConfigValue::text(std::string("a\0b", 3)), ConfigValue::text("a")));
  EXPECT_FALSE(sameConfigValue(ConfigValue::text("5"), ConfigValue(5)));
}

TEST(ConfigValueTest, DebugText) {
  EXPECT_EQ("type=Int iVal=-3", configValueText(ConfigValue(-3)));
  EXPECT_EQ("type=String sVal=GMT+1", configValueText(ConfigValue::text("GMT+1")));
}

TEST(ConfigValueTest, MapOrdersNamesByteWise) {
  ConfigValueMap m{{"videoOsdCh0Tag", ConfigValue(0)}, {"osdText", ConfigValue(0)}, {"video", ConfigValue(0)},
                   {"\xff", ConfigValue(0)}, {"audioVolume", ConfigValue(0)}};
  std::vector<std::string> names;
  for (const auto& item : m) names.push_back(item.first);
  EXPECT_EQ((std::vector<std::string>{"audioVolume", "osdText", "video", "videoOsdCh0Tag", "\xff"}), names);
}

}  // namespace
