// The camera parameter table and its operations: the 48 rows checked against
// an independent copy of the table, reading and writing the file text,
// forcing the recorder's values, applying controller maps with their flags
// and live scripts, the messages of every failure, and hostile texts run
// through a real shell.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "nvr/camconfig/camera_config_gm.h"
#include "nvr/runtime/common.h"
#include "tests/support/log_capture.h"
#include "tests/support/shell_script.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::LogCapture;

// ---- The rows as the controller and the camera know them ----

enum Kind { kRange, kSet, kText };

struct Row {
  const char* name;
  const char* key;
  Kind kind;
  std::string def;  // default as written in the file
  int32_t lo, hi;   // range kind
  std::vector<int32_t> allowed;
  bool restart, ntp, writable, live;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"videoStatus", "video.status", kRange, "1", 0, 1, {}, true, false, false, false},
      {"videoRecordingMode", "video.recording.mode", kText, "veyra", 0, 0, {}, true, false, false, false},
      {"videoRtspAuthStatus", "video.rtsp.auth.status", kRange, "0", 0, 1, {}, true, false, false, false},
      {"videoRtspAuthUser", "video.rtsp.username", kText, " ", 0, 0, {}, true, false, false, false},
      {"videoRtspAuthPass", "video.rtsp.password", kText, kRtspPasswordPlaceholder, 0, 0, {}, true, false, false, false},
      {"videoRtspPort", "video.rtsp.port", kRange, "554", 1, 65535, {}, true, false, true, false},
      {"videoFrameRate", "video.input.framerate", kSet, "25", 0, 0, {2, 3, 4, 5, 7, 10, 15, 20, 25, 30}, true, false, true, false},
      {"videoBitrate", "video.mpeg.bitrate", kSet, "2048", 0, 0, {256, 512, 1024, 2048, 4096}, true, false, true, false},
      {"videoJpegCh0Fps", "video.jpeg.1.fps", kRange, "1", 0, 15, {}, true, false, false, false},
      {"videoJpegCh1Fps", "video.jpeg.2.fps", kRange, "5", 0, 30, {}, true, false, false, false},
      {"videoJpegCh2Fps", "video.jpeg.3.fps", kRange, "20", 0, 30, {}, true, false, false, false},
      {"videoJpegCh3Fps", "video.jpeg.4.fps", kRange, "30", 0, 30, {}, true, false, false, false},
      {"videoOsdCh0Status", "video.osd.1.status", kRange, "1", 0, 1, {}, true, false, false, false},
      {"videoOsdCh1Status", "video.osd.2.status", kRange, "1", 0, 1, {}, true, false, false, false},
      {"videoOsdCh2Status", "video.osd.3.status", kRange, "0", 0, 1, {}, true, false, false, false},
      {"videoOsdCh3Status", "video.osd.4.status", kRange, "0", 0, 1, {}, true, false, false, false},
      {"videoOsdCh0Date", "video.osd.1.date", kRange, "1", 0, 1, {}, true, false, false, false},
      {"videoOsdCh1Date", "video.osd.2.date", kRange, "1", 0, 1, {}, true, false, false, false},
      {"videoOsdCh2Date", "video.osd.3.date", kRange, "1", 0, 1, {}, true, false, false, false},
      {"videoOsdCh3Date", "video.osd.4.date", kRange, "1", 0, 1, {}, true, false, false, false},
      {"videoOsdCh0Tag", "video.osd.1.tag", kText, "", 0, 0, {}, true, false, false, false},
      {"videoOsdCh1Tag", "video.osd.2.tag", kText, "", 0, 0, {}, true, false, false, false},
      {"videoOsdCh2Tag", "video.osd.3.tag", kText, "", 0, 0, {}, true, false, false, false},
      {"videoOsdCh3Tag", "video.osd.4.tag", kText, "", 0, 0, {}, true, false, false, false},
      {"videoMotionX1", "video.motion.x1", kRange, "0", 0, 1280, {}, true, false, false, false},
      {"videoMotionY1", "video.motion.y1", kRange, "0", 0, 720, {}, true, false, false, false},
      {"videoMotionX2", "video.motion.x2", kRange, "1280", 0, 1280, {}, true, false, false, false},
      {"videoMotionY2", "video.motion.y2", kRange, "720", 0, 720, {}, true, false, false, false},
      {"videoBrightness", "video.brightness", kRange, "50", 0, 100, {}, false, false, true, true},
      {"videoContrast", "video.contrast", kRange, "50", 0, 100, {}, false, false, true, true},
      {"videoHue", "video.hue", kRange, "50", 0, 100, {}, false, false, true, true},
      {"videoSaturation", "video.saturation", kRange, "50", 0, 100, {}, false, false, true, true},
      {"videoSharpness", "video.sharpness", kRange, "50", 0, 100, {}, false, false, true, true},
      {"videoDenoise", "video.denoise", kRange, "50", 0, 100, {}, false, false, true, true},
      {"videoGamma", "video.gamma", kRange, "0", 0, 4, {}, false, false, true, true},
      {"videoPowerFreq", "video.power.frequency", kSet, "60", 0, 0, {50, 60}, true, false, true, false},
      {"videoMirror", "video.mirror", kRange, "0", 0, 1, {}, true, false, true, true},
      {"videoFlip", "video.flip", kRange, "0", 0, 1, {}, true, false, true, true},
      {"videoMotionDetection", "video.motion.status", kRange, "1", 0, 1, {}, true, false, false, false},
      {"videoMotionNotifyOld", "video.motion.notify.status", kRange, "0", 0, 1, {}, true, false, false, false},
      {"audioStatus", "video.audiotrack.status", kRange, "1", 0, 1, {}, true, false, false, false},
      {"audioVolume", "video.audiotrack.volume", kRange, "50", 0, 100, {}, false, false, true, true},
      {"audioCodec", "video.audiotrack.codec", kRange, "6", 4, 6, {}, true, false, false, false},
      {"ntpStatus", "ntpclient.status", kRange, "1", 0, 1, {}, true, true, false, false},
      {"ntpServerStatus", "ntpclient.1.status", kRange, "1", 0, 1, {}, true, true, false, false},
      {"ntpServer", "ntpclient.1.server", kText, kDefaultNtpServer, 0, 0, {}, true, true, true, false},
      {"devTimezone", "system.timezone", kText, "GMT", 0, 0, {}, true, false, true, false},
      {"devName", "resolv.host.1.name", kText, "Lumo", 0, 0, {}, true, false, true, true},
  };
  return table;
}

bool isWritable(const std::string& name) {
  for (const Row& r : rows())
    if (name == r.name) return r.writable;
  return name == "osdText";
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The file text of the defaults with some keys changed or added.
std::string fileText(const std::map<std::string, std::string>& changes = {}) {
  std::map<std::string, std::string> lines;
  for (const Row& r : rows()) lines[r.key] = r.def;
  for (const auto& c : changes) lines[c.first] = c.second;
  std::string out;
  for (const auto& l : lines) out += l.first + "=" + l.second + "\n";
  return out;
}

std::string serialized(CameraConfigTable& table) {
  std::vector<uint8_t> out{'x'};
  EXPECT_EQ(0, table.serialize(out));
  return text(out);
}

// Every message appears as the tail of one error line, in the given order.
void expectErrors(const std::string& log, const std::vector<std::string>& messages) {
  size_t from = 0;
  for (const std::string& m : messages) {
    size_t at = log.find(" " + m + "\n", from);
    EXPECT_NE(std::string::npos, at) << "missing '" << m << "' in:\n" << log;
    if (at == std::string::npos) return;
    from = at + m.size();
  }
  if (messages.empty()) {
    EXPECT_EQ("", log);
  }
}

// ---- The table itself ----

TEST(CameraConfigTableTest, RowTableHasTheSetSizes) {
  size_t restart = 0, ntp = 0, writable = 0, live = 0;
  std::set<std::string> names, keys;
  for (const Row& r : rows()) {
    restart += r.restart;
    ntp += r.ntp;
    writable += r.writable;
    live += r.live;
    names.insert(r.name);
    keys.insert(r.key);
  }
  EXPECT_EQ(48u, rows().size());
  EXPECT_EQ(48u, names.size());
  EXPECT_EQ(48u, keys.size());
  EXPECT_EQ(40u, restart);
  EXPECT_EQ(3u, ntp);
  EXPECT_EQ(17u, writable);  // and the alias "osdText" makes 18
  EXPECT_EQ(11u, live);
}

TEST(CameraConfigTableTest, UntouchedTableWritesEveryDefault) {
  CameraConfigTable table;
  const std::string out = serialized(table);
  EXPECT_EQ(fileText(), out);
  EXPECT_EQ(0u, out.find(std::string("ntpclient.1.server=") + kDefaultNtpServer + "\n"));
  EXPECT_EQ(out.size() - 15, out.rfind("video.status=1\n"));
  EXPECT_NE(std::string::npos, out.find("\nvideo.rtsp.username= \n"));
  EXPECT_EQ(48, std::count(out.begin(), out.end(), '\n'));
  EXPECT_EQ(std::string::npos, out.find('\r'));
}

TEST(CameraConfigTableTest, ReadOnlyReportHoldsEveryOtherRowInControllerForm) {
  CameraConfigTable table;
  ConfigValueMap params{{"stale", ConfigValue(1)}};
  ASSERT_EQ(0, table.readReadOnlyParams(params));
  ConfigValueMap expected;
  for (const Row& r : rows()) {
    if (r.writable) continue;
    expected[r.name] = r.kind == kText ? ConfigValue::text(r.def) : ConfigValue(std::stoi(r.def));
  }
  expected["audioCodec"] = ConfigValue::text("aac");
  ASSERT_EQ(31u, params.size());
  for (const auto& e : expected) {
    ASSERT_EQ(1u, params.count(e.first)) << e.first;
    EXPECT_TRUE(sameConfigValue(e.second, params[e.first])) << e.first << ": " << configValueText(params[e.first]);
  }
}

TEST(CameraConfigTableTest, ReportsTranslateTheFileValues) {
  CameraConfigTable table;
  ASSERT_EQ(0, table.deserialize(bytes("video.audiotrack.codec=4\nsystem.timezone=GMT-3\n")));
  ConfigValueMap readOnly, params;
  std::string script;
  bool changed = false, restart = false, ntp = false;
  ASSERT_EQ(0, table.readReadOnlyParams(readOnly));
  ASSERT_EQ(0, table.setParams(params, script, changed, restart, ntp));
  EXPECT_TRUE(sameConfigValue(ConfigValue::text("g711a"), readOnly["audioCodec"]));
  EXPECT_TRUE(sameConfigValue(ConfigValue::text("GMT+3"), params["devTimezone"]));
}

TEST(CameraConfigTableTest, EmptyRequestReportsEveryWritableValue) {
  CameraConfigTable table;
  ConfigValueMap params;
  std::string script = "stale";
  bool changed = false, restart = false, ntp = false;
  LogCapture log;
  ASSERT_EQ(0, table.setParams(params, script, changed, restart, ntp));
  EXPECT_EQ("", log.text());
  EXPECT_FALSE(changed || restart || ntp);
  EXPECT_EQ("", script);
  ASSERT_EQ(18u, params.size());
  for (const Row& r : rows())
    if (r.writable) {
      EXPECT_EQ(1u, params.count(r.name)) << r.name;
    }
  EXPECT_TRUE(sameConfigValue(ConfigValue::text(""), params["osdText"]));
  EXPECT_TRUE(sameConfigValue(ConfigValue::text("GMT"), params["devTimezone"]));
  EXPECT_TRUE(sameConfigValue(ConfigValue(554), params["videoRtspPort"]));
}

TEST(CameraConfigTableTest, FlagsAlreadyRaisedStayRaised) {
  CameraConfigTable table;
  ConfigValueMap params{{"videoBrightness", ConfigValue(50)}};
  std::string script;
  bool changed = true, restart = true, ntp = true;
  ASSERT_EQ(0, table.setParams(params, script, changed, restart, ntp));
  EXPECT_TRUE(changed && restart && ntp);
}

// A value of the controller's form that differs from the default, and the
// file text it gives.
struct Change {
  ConfigValue value;
  std::string file;
};

Change changeFor(const Row& r) {
  if (std::string(r.name) == "audioCodec") return {ConfigValue::text("g711a"), "4"};
  if (std::string(r.name) == "devTimezone") return {ConfigValue::text("GMT+2"), "GMT-2"};
  if (r.kind == kText) return {ConfigValue::text("changed value"), "changed value"};
  int32_t def = std::stoi(r.def);
  int32_t v = r.kind == kSet ? (r.allowed[0] != def ? r.allowed[0] : r.allowed[1]) : (def != r.hi ? r.hi : r.lo);
  return {ConfigValue(v), std::to_string(v)};
}

TEST(CameraConfigTableTest, EveryRowChangesItsKeyAndRaisesItsFlags) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    CameraConfigTable table;
    Change c = changeFor(r);
    ConfigValueMap params{{r.name, c.value}};
    std::string script;
    bool changed = false, restart = false, ntp = false;
    LogCapture log;
    ASSERT_EQ(0, table.setParams(params, script, changed, restart, ntp));
    EXPECT_EQ("", log.text());
    EXPECT_TRUE(changed);
    EXPECT_EQ(r.restart, restart);
    EXPECT_EQ(r.ntp, ntp);
    EXPECT_EQ(r.live, !script.empty()) << script;
    EXPECT_EQ(fileText({{r.key, c.file}}), serialized(table));
    EXPECT_TRUE(sameConfigValue(c.value, params[r.name]));  // the request's own form comes back
  }
}

TEST(CameraConfigTableTest, EveryIntegerRowKeepsItsLimits) {
  for (const Row& r : rows()) {
    if (r.kind == kText || std::string(r.name) == "audioCodec") continue;
    SCOPED_TRACE(r.name);
    std::vector<std::pair<int32_t, bool>> probes;
    if (r.kind == kRange) {
      probes = {{r.lo, true}, {r.hi, true}, {r.lo - 1, false}, {r.hi + 1, false}};
    } else {
      for (int32_t v : r.allowed) probes.push_back({v, true});
      for (int32_t v : {-1, 0, 1, 6, 55, 2049, 8192}) probes.push_back({v, false});
    }
    for (const auto& p : probes) {
      CameraConfigTable table;
      ConfigValueMap params{{r.name, ConfigValue(p.first)}};
      std::string script;
      bool changed = false, restart = false, ntp = false;
      LogCapture log;
      int rc = table.setParams(params, script, changed, restart, ntp);
      std::string logged = log.text();
      EXPECT_EQ(p.second ? 0 : -1, rc) << p.first;
      if (!p.second) {
        const std::string why = r.kind == kRange ? "Camera configuration parameter out of range, name=" +
                                                       std::string(r.key) + ", expected=[" + std::to_string(r.lo) +
                                                       ", " + std::to_string(r.hi) + "], got=" + std::to_string(p.first)
                                                 : "Camera configuration parameter invalid, name=" + std::string(r.key) +
                                                       ", got=" + std::to_string(p.first);
        expectErrors(logged, {why, "Failed to set camera config parameter name=" + std::string(r.name),
                              "Failed to set camera config parameter name=" + std::string(r.name)});
        EXPECT_EQ("", script);
        EXPECT_EQ(fileText(), serialized(table));
      }
    }
    // The wrong type: a text for an integer row.
    CameraConfigTable table;
    ConfigValueMap params{{r.name, ConfigValue::text(r.def)}};
    std::string script;
    bool changed = false, restart = false, ntp = false;
    LogCapture log;
    EXPECT_EQ(-1, table.setParams(params, script, changed, restart, ntp));
    expectErrors(log.text(), {"Camera configuration parameter type mismatch, name=" + std::string(r.key) +
                                  ", type=Int, got=String",
                              "Failed to set camera config parameter name=" + std::string(r.name)});
  }
}

// ---- Reading and writing the file text ----

struct ReadCase {
  const char* name;
  std::string input;
  int rc;
  std::map<std::string, std::string> written;  // lines that differ from the defaults afterwards
  std::vector<std::string> errors;
};

TEST(CameraConfigTableTest, ReadingTheFileText) {
  const std::string corrupt = "Camera config corrupt";
  const ReadCase cases[] = {
      {"empty", "", 0, {}, {}},
      {"line ends only", "\r\n\n\r\r", 0, {}, {}},
      {"CR LF", "video.status=0\r\n", 0, {{"video.status", "0"}}, {}},
      {"CR only", "video.brightness=1\rvideo.hue=2\r", 0, {{"video.brightness", "1"}, {"video.hue", "2"}}, {}},
      {"runs of line ends", "\n\nvideo.brightness=1\r\n\r\nvideo.hue=2\n\n", 0,
       {{"video.brightness", "1"}, {"video.hue", "2"}}, {}},
      {"no final line end", "video.status=0", -1, {}, {corrupt}},
      {"upper-case start", "Video.status=0\n", -1, {}, {corrupt}},
      {"upper-case inside", "video.Status=0\n", -1, {}, {corrupt}},
      {"blank start", " video.status=0\n", -1, {}, {corrupt}},
      {"comment", "# comment\n", -1, {}, {corrupt}},
      {"digit start", "1video=0\n", -1, {}, {corrupt}},
      {"blank in key", "video status=0\n", -1, {}, {corrupt}},
      {"dash in key", "video-status=0\n", -1, {}, {corrupt}},
      {"no key", "=0\n", -1, {}, {corrupt}},
      {"high byte in key", "video\xc3\xa9=0\n", -1, {}, {corrupt}},
      {"key without equals, last", "video.brightness=1\nvideo.status", -1, {{"video.brightness", "1"}}, {corrupt}},
      {"key without equals, line end", "video.status\n", -1, {}, {corrupt}},
      {"equals last byte", "video.osd.1.tag=", -1, {}, {corrupt}},
      {"value without line end", "video.osd.1.tag=abc", -1, {}, {corrupt}},
      {"equals signs in value", "video.osd.1.tag=a=b\n", 0, {{"video.osd.1.tag", "a=b"}}, {}},
      {"empty value", "video.rtsp.username=\n", 0, {{"video.rtsp.username", ""}}, {}},
      {"blanks kept", "video.osd.1.tag= x  \n", 0, {{"video.osd.1.tag", " x  "}}, {}},
      {"shell text kept literally", "video.osd.1.tag=$(reboot);`x`\n", 0, {{"video.osd.1.tag", "$(reboot);`x`"}}, {}},
      {"NUL and high bytes in value", std::string("video.osd.1.tag=a\0\xff\n", 20), 0,
       {{"video.osd.1.tag", std::string("a\0\xff", 3)}}, {}},
      {"key without a row", "foo.bar=baz\n", 0, {{"foo.bar", "baz"}}, {}},
      {"digits and underscore", "a_1.b2=x y\n", 0, {{"a_1.b2", "x y"}}, {}},
      {"last one wins", "video.brightness=10\nvideo.brightness=20\n", 0, {{"video.brightness", "20"}}, {}},
      {"switch word written as number", "video.mirror=true\nvideo.status=disabled\n", 0,
       {{"video.mirror", "1"}, {"video.status", "0"}}, {}},
      {"number with trailing text", "video.brightness=25abc\n", 0, {{"video.brightness", "25"}}, {}},
      {"refused value", "video.brightness=7\nvideo.input.framerate=6\nvideo.hue=1\n", -1,
       {{"video.brightness", "7"}},
       {"Camera configuration parameter invalid, name=video.input.framerate, got=6",
        "Failed to deserialize config parameter=video.input.framerate, value=6"}},
      {"not a number", "video.brightness=high\n", -1, {},
       {"Failed to parse integer camera config parameter, value='high'",
        "Failed to deserialize config parameter=video.brightness, value=high"}},
      {"number too large", "video.rtsp.port=4294967850\n", -1, {},
       {"Failed to parse integer camera config parameter, value='4294967850'",
        "Failed to deserialize config parameter=video.rtsp.port, value=4294967850"}},
      {"codec outside its range", "video.audiotrack.codec=3\n", -1, {},
       {"Camera configuration parameter out of range, name=video.audiotrack.codec, expected=[4, 6], got=3",
        "Failed to deserialize config parameter=video.audiotrack.codec, value=3"}},
      {"switch word outside a set", "video.power.frequency=true\n", -1, {},
       {"Camera configuration parameter invalid, name=video.power.frequency, got=1",
        "Failed to deserialize config parameter=video.power.frequency, value=true"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraConfigTable table;
    LogCapture log;
    int rc = table.deserialize(bytes(c.input));
    std::string logged = log.text();
    EXPECT_EQ(c.rc, rc);
    expectErrors(logged, c.errors);
    EXPECT_EQ(fileText(c.written), serialized(table));
  }
}

TEST(CameraConfigTableTest, KeysWithoutARowAreNeitherReportedNorSettable) {
  CameraConfigTable table;
  ASSERT_EQ(0, table.deserialize(bytes("foo.bar=baz\n")));
  ConfigValueMap readOnly, params;
  std::string script;
  bool changed = false, restart = false, ntp = false;
  ASSERT_EQ(0, table.readReadOnlyParams(readOnly));
  ASSERT_EQ(0, table.setParams(params, script, changed, restart, ntp));
  EXPECT_EQ(0u, readOnly.count("foo.bar"));
  EXPECT_EQ(0u, params.count("foo.bar"));
  EXPECT_EQ(31u, readOnly.size());
  EXPECT_EQ(18u, params.size());
  params = {{"foo.bar", ConfigValue::text("x")}};
  LogCapture log;
  EXPECT_EQ(-1, table.setParams(params, script, changed, restart, ntp));
  expectErrors(log.text(), {"Invalid parameter name=foo.bar", "Failed to set camera config parameter name=foo.bar"});
}

// ---- Forcing the recorder's values ----

const char* const kAllMandatory =
    "video.status=1\nvideo.jpeg.1.fps=1\nvideo.jpeg.2.fps=5\nvideo.jpeg.3.fps=20\nvideo.jpeg.4.fps=30\n"
    "video.motion.status=1\nvideo.audiotrack.status=1\nvideo.audiotrack.codec=6\nvideo.recording.mode=veyra\n"
    "ntpclient.1.status=1\nntpclient.status=1\nvideo.motion.x1=0\nvideo.motion.y1=0\nvideo.motion.x2=1280\n"
    "video.motion.y2=720\n";

TEST(CameraConfigTableTest, EnforceForcesTheMandatoryValues) {
  const std::string all = kAllMandatory;
  std::string withoutY2 = all.substr(0, all.find("video.motion.y2"));
  const struct {
    const char* name;
    std::string input;
    bool changed;
  } cases[] = {
      {"no text read", "", true},
      {"all in place", all, false},
      {"all in place, CR LF and extra keys", "foo=1\r\n" + all + "video.brightness=3\r\n", false},
      {"one key missing, default equal", withoutY2, true},
      {"status off", all + "video.status=0\n", true},
      {"switch words count as values", all + "video.status=enabled\n", false},
      {"other recording mode", all + "video.recording.mode=other\n", true},
      {"codec changed", all + "video.audiotrack.codec=4\n", true},
      {"motion rectangle changed", all + "video.motion.x1=10\nvideo.motion.y2=700\n", true},
      {"JPEG rate changed", all + "video.jpeg.4.fps=15\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraConfigTable table;
    ASSERT_EQ(0, table.deserialize(bytes(c.input)));
    bool changed = !c.changed;
    LogCapture log;
    EXPECT_EQ(0, table.enforceNvrSettings(changed));
    EXPECT_EQ("", log.text());
    EXPECT_EQ(c.changed, changed);
    std::string out = serialized(table);
    std::string lines = "\n" + out;
    for (const std::string& line : splitString(all, "\n")) EXPECT_NE(std::string::npos, lines.find("\n" + line + "\n")) << line;
  }
}

// ---- Applying controller values ----

struct ApplyCase {
  const char* name;
  std::string file;
  ConfigValueMap request;
  int rc;
  bool changed, restart, ntp;
  std::string script;
  std::map<std::string, std::string> written;  // file lines that differ from the defaults
  ConfigValueMap reported;                      // values the map holds afterwards
  std::vector<std::string> errors;
};

const std::string kBright60 = "echo w brightness 60 > /proc/isp0/command";

TEST(CameraConfigTableTest, ApplyingControllerValues) {
  const ApplyCase cases[] = {
      {"two live image changes", "", {{"videoContrast", ConfigValue(40)}, {"videoBrightness", ConfigValue(60)}}, 0,
       true, false, false, "(" + kBright60 + ") ; (echo w contrast 40 > /proc/isp0/command)",
       {{"video.brightness", "60"}, {"video.contrast", "40"}}, {{"videoContrast", ConfigValue(40)}}, {}},
      {"same value", "", {{"videoBrightness", ConfigValue(50)}}, 0, false, false, false, "", {}, {}, {}},
      {"same NTP server", "", {{"ntpServer", ConfigValue::text(kDefaultNtpServer)}}, 0, false, false, true, "", {}, {},
       {}},
      {"new NTP server", "", {{"ntpServer", ConfigValue::text("10.0.0.1")}}, 0, true, true, true, "",
       {{"ntpclient.1.server", "10.0.0.1"}}, {}, {}},
      {"NTP switch", "", {{"ntpStatus", ConfigValue(0)}}, 0, true, true, true, "", {{"ntpclient.status", "0"}}, {}, {}},
      {"new device name", "", {{"devName", ConfigValue::text("Gate cam")}}, 0, true, true, false,
       "(echo \"Gate cam\" > /proc/sys/kernel/hostname)", {{"resolv.host.1.name", "Gate cam"}}, {}, {}},
      {"audio before image", "", {{"videoBrightness", ConfigValue(60)}, {"audioVolume", ConfigValue(0)}}, 0, true,
       false, false,
       "((echo 1 > /proc/asound/adda300_RIM) ; (echo 1 > /proc/asound/adda300_LIM) ; (echo -27 > "
       "/proc/asound/adda300_RIV) ; (echo -27 > /proc/asound/adda300_LIV)) ; (" + kBright60 + ")",
       {{"video.brightness", "60"}, {"video.audiotrack.volume", "0"}}, {}, {}},
      {"mirror is live and restarts", "", {{"videoMirror", ConfigValue(1)}}, 0, true, true, false,
       "(echo w mirror 1 > /proc/isp0/command)", {{"video.mirror", "1"}}, {}, {}},
      {"restart row without live rule", "", {{"videoPowerFreq", ConfigValue(50)}}, 0, true, true, false, "",
       {{"video.power.frequency", "50"}}, {}, {}},
      {"read-only row can be set", "", {{"videoStatus", ConfigValue(0)}}, 0, true, true, false, "",
       {{"video.status", "0"}}, {{"videoStatus", ConfigValue(0)}}, {}},
      {"osdText sets all four tags", "", {{"osdText", ConfigValue::text("Lobby")}}, 0, true, true, false, "",
       {{"video.osd.1.tag", "Lobby"}, {"video.osd.2.tag", "Lobby"}, {"video.osd.3.tag", "Lobby"},
        {"video.osd.4.tag", "Lobby"}},
       {{"osdText", ConfigValue::text("Lobby")}}, {}},
      {"osdText reported from the first tag", "video.osd.1.tag=first\nvideo.osd.2.tag=second\n", {}, 0, false, false,
       false, "", {{"video.osd.1.tag", "first"}, {"video.osd.2.tag", "second"}}, {{"osdText", ConfigValue::text("first")}},
       {}},
      {"osdText before the first tag", "",
       {{"osdText", ConfigValue::text("all")}, {"videoOsdCh0Tag", ConfigValue::text("one")}}, 0, true, true, false, "",
       {{"video.osd.1.tag", "one"}, {"video.osd.2.tag", "all"}, {"video.osd.3.tag", "all"}, {"video.osd.4.tag", "all"}},
       {{"osdText", ConfigValue::text("all")}, {"videoOsdCh0Tag", ConfigValue::text("one")}}, {}},
      {"time zone turned both ways", "system.timezone=GMT-5:30\n", {{"videoHue", ConfigValue(1)}}, 0, true, false,
       false, "(echo w hue 1 > /proc/isp0/command)", {{"system.timezone", "GMT-5:30"}, {"video.hue", "1"}},
       {{"devTimezone", ConfigValue::text("GMT+5:30")}}, {}},
      {"time zone set", "", {{"devTimezone", ConfigValue::text("GMT+2")}}, 0, true, true, false, "",
       {{"system.timezone", "GMT-2"}}, {{"devTimezone", ConfigValue::text("GMT+2")}}, {}},
      {"codec by name", "", {{"audioCodec", ConfigValue::text("g711u")}}, 0, true, true, false, "",
       {{"video.audiotrack.codec", "5"}}, {{"audioCodec", ConfigValue::text("g711u")}}, {}},
      {"unknown codec", "", {{"audioCodec", ConfigValue::text("mp3")}}, -1, false, false, false, "", {}, {},
       {"ConfigParamTranslationRuleAudioCodec failure, input value=mp3", "Camera configuration parameter set failure",
        "Failed to set camera config parameter name=audioCodec"}},
      {"out of range", "", {{"videoBrightness", ConfigValue(101)}}, -1, false, false, false, "", {}, {},
       {"Camera configuration parameter out of range, name=video.brightness, expected=[0, 100], got=101",
        "Failed to set camera config parameter name=videoBrightness",
        "Failed to set camera config parameter name=videoBrightness"}},
      {"text for an integer", "", {{"videoBrightness", ConfigValue::text("60")}}, -1, false, false, false, "", {}, {},
       {"Camera configuration parameter type mismatch, name=video.brightness, type=Int, got=String",
        "Failed to set camera config parameter name=videoBrightness"}},
      {"integer for a text", "", {{"devName", ConfigValue(7)}}, -1, false, false, false, "", {}, {},
       {"Camera configuration parameter type mismatch, name=resolv.host.1.name, type=String, got=Int",
        "Failed to set camera config parameter name=devName"}},
      {"unknown name after applied ones", "",
       {{"audioVolume", ConfigValue(10)}, {"bogus", ConfigValue(1)}, {"videoHue", ConfigValue(1)}}, -1, true, false,
       false, "", {{"video.audiotrack.volume", "10"}}, {},
       {"Invalid parameter name=bogus", "Failed to set camera config parameter name=bogus"}},
      {"a tag member refuses a line end", "",
       {{"osdText", ConfigValue::text("a\nvideo.status=0")}}, -1, false, false, false, "", {}, {},
       {"Camera configuration parameter holds a line end, name=video.osd.1.tag",
        "Failed to set camera config parameter name=videoOsdCh0Tag", "setDealiased failure, nvrPropName=osdText",
        "Failed to set camera config parameter name=osdText"}},
      {"device name with a line end", "", {{"devName", ConfigValue::text("x\r\nvideo.status=0")}}, -1, false, false,
       false, "", {}, {},
       {"Camera configuration parameter holds a line end, name=resolv.host.1.name",
        "Failed to set camera config parameter name=devName"}},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraConfigTable table;
    ASSERT_EQ(0, table.deserialize(bytes(c.file)));
    ConfigValueMap params = c.request;
    std::string script = "stale";
    bool changed = false, restart = false, ntp = false;
    LogCapture log;
    int rc = table.setParams(params, script, changed, restart, ntp);
    std::string logged = log.text();
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.changed, changed);
    EXPECT_EQ(c.restart, restart);
    EXPECT_EQ(c.ntp, ntp);
    EXPECT_EQ(c.script, script);
    expectErrors(logged, c.errors);
    EXPECT_EQ(fileText(c.written), serialized(table));
    for (const auto& r : c.reported) {
      ASSERT_EQ(1u, params.count(r.first)) << r.first;
      EXPECT_TRUE(sameConfigValue(r.second, params[r.first])) << r.first << ": " << configValueText(params[r.first]);
    }
    if (rc == 0) {
      // every writable name, plus the request's names outside that set
      size_t extra = 0;
      for (const auto& r : c.request) extra += !isWritable(r.first);
      EXPECT_EQ(18u + extra, params.size());
      for (const char* tag : {"videoOsdCh1Tag", "videoOsdCh2Tag", "videoOsdCh3Tag"}) EXPECT_EQ(0u, params.count(tag));
    }
  }
  EXPECT_FALSE(isTerminateSignaled());
}

TEST(CameraConfigTableTest, TextForTranslatedRowsEndsTheDaemonInOrder) {
  qrvntest::TempDir tmp;
  for (const char* name : {"audioCodec", "devTimezone"}) {
    SCOPED_TRACE(name);
    const std::string out = tmp.file("stdout");
    int status = qrvntest::runInChild(
        [&] {
          CameraConfigTable table;
          ConfigValueMap params{{name, ConfigValue(6)}};
          std::string script;
          bool changed = false, restart = false, ntp = false;
          int rc = table.setParams(params, script, changed, restart, ntp);
          return rc == -1 && isTerminateSignaled() ? 0 : 1;
        },
        out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::string logged = qrvntest::readFile(out);
    EXPECT_NE(std::string::npos, logged.find("type check failure ALL THREADS SIGNALED TO TERMINATE\n")) << logged;
    EXPECT_NE(std::string::npos, logged.find(std::string("Failed to set camera config parameter name=") + name));
  }
}

TEST(CameraConfigTableTest, WrittenTextReadsBackUnchanged) {
  CameraConfigTable first;
  ASSERT_EQ(0, first.deserialize(bytes("foo.bar= x=y \r\nvideo.status=enabled\nvideo.osd.2.tag=$HOME\n")));
  bool forced = false;
  first.enforceNvrSettings(forced);
  ConfigValueMap params{{"osdText", ConfigValue::text("a b")}, {"devName", ConfigValue::text("n$`\\")},
                        {"videoBitrate", ConfigValue(4096)}, {"devTimezone", ConfigValue::text("GMT-9:30")}};
  std::string script;
  bool changed = false, restart = false, ntp = false;
  ASSERT_EQ(0, first.setParams(params, script, changed, restart, ntp));
  const std::string written = serialized(first);
  CameraConfigTable second;
  ASSERT_EQ(0, second.deserialize(bytes(written)));
  EXPECT_EQ(written, serialized(second));
  bool again = true;
  second.enforceNvrSettings(again);
  EXPECT_FALSE(again);
}

// The live script of a hostile device name, with the host name file moved
// into a temporary directory, runs in a real shell and writes the name and
// nothing else.
TEST(CameraConfigTableTest, LiveScriptOfHostileNamesRunsOnlyTheIntendedCommands) {
  const std::string names[] = {"$(touch pwned)", "`touch pwned`", "\\$(touch pwned)", "x\\", "a'b;touch pwned;'",
                               "\";touch pwned;\""};
  for (const auto& shell : qrvntest::availableShells()) {
    for (const std::string& name : names) {
      SCOPED_TRACE(shell.back() + ": " + name);
      qrvntest::TempDir dir;
      CameraConfigTable table;
      ConfigValueMap params{{"devName", ConfigValue::text(name)}, {"osdText", ConfigValue::text("$(touch pwned)")},
                            {"videoGamma", ConfigValue(2)}};
      std::string script;
      bool changed = false, restart = false, ntp = false;
      ASSERT_EQ(0, table.setParams(params, script, changed, restart, ntp));
      for (const char* path : {"/proc/sys/kernel/hostname", "/proc/isp0/command"}) {
        size_t at = script.find(path);
        ASSERT_NE(std::string::npos, at) << script;
        script.replace(at, strlen(path), path[6] == 's' ? "hostname" : "isp");
      }
      int status = qrvntest::runShellScript(shell, script, dir.path());
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(0, WEXITSTATUS(status));
      EXPECT_NE(0, access(dir.file("pwned").c_str(), F_OK));
      EXPECT_EQ("w gamma 2\n", qrvntest::readFile(dir.file("isp")));
      const std::string expected = name.find('"') != std::string::npos ? "Lumo" : name;
      if (shell.size() == 2) {  // BusyBox echo writes backslashes as they are
        EXPECT_EQ(expected + "\n", qrvntest::readFile(dir.file("hostname")));
      }
      EXPECT_NE(std::string::npos, serialized(table).find("\nvideo.osd.1.tag=$(touch pwned)\n"));
    }
  }
}

}  // namespace
