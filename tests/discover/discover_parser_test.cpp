// The discovery tool's answer parser, device list and outputs on crafted
// datagrams: each case is parsed, kept, printed as JSON, and the JSON is read
// back with jansson (strict UTF-8) to check the device it describes.
#include <gtest/gtest.h>
#include <jansson.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discover/discovered_device.h"
#include "discover/output_formatter.h"
#include "tests/sim/discovery_datagram.h"

namespace {

using qrvnsim::answer;
using qrvnsim::be16;
using qrvnsim::be32;
using qrvnsim::Bytes;
using qrvnsim::tlv;

const Bytes kMac1("\x02\xaa\x00\x00\x00\x01", 6);
const Bytes kMac2("\x02\xaa\x00\x00\x00\x02", 6);
const Bytes kIp1("\xc0\x00\x02\x0a", 4);  // 192.0.2.10
const Bytes kIp2("\xc6\x33\x64\x07", 4);  // 198.51.100.7
const char kVersion[] = "VEYRAN.x86.v2.1.0.069fecd716.130528.2249";
const char kEssid[] = "00000000-0000-0000-0000-000000000000";

// What the daemon's responder sends for one interface with the defaults.
Bytes recorderPayload() {
  return tlv(2, kMac1 + kIp1) + tlv(1, kMac1) + tlv(10, be32(3600)) + tlv(11, "Veyra default") +
         tlv(12, "Veyra") + tlv(14, be32(256)) + tlv(15, be32(0x10000 + 7443)) + tlv(3, kVersion) +
         tlv(13, kEssid);
}

struct Expected {
  std::string hwaddr;
  std::string ipv4;
  std::string hostname;
  std::string product;
  long long uptime;
  int wmode;
  std::string essid;
  std::vector<std::string> addresses;  // "MAC ipv4"
  std::string fwversion;
};

struct ParseCase {
  const char* name;
  Bytes datagram;
  bool device;  // whether a device comes out
  Expected expected;
};

const Expected kEmpty{"00:00:00:00:00:00", "0.0.0.0", "", "", 0, -1, "", {}, ""};

Expected with(Expected e, const std::function<void(Expected&)>& change) {
  change(e);
  return e;
}

std::vector<ParseCase> parseCases() {
  const Expected recorder{"02:AA:00:00:00:01",
                          "192.0.2.10",
                          "Veyra default",
                          "Veyra",
                          3600,
                          -1,
                          std::string(kEssid, 32),
                          {"02:AA:00:00:00:01 192.0.2.10"},
                          kVersion};
  const Bytes bigLength = Bytes(1, 11) + be16(0xffff) + "abc";
  return {
      {"the daemon's answer", answer(recorderPayload()), true, recorder},
      {"empty payload", answer(""), true, kEmpty},
      {"payload of 2 bytes", answer("\x01\x00"), true, kEmpty},
      {"header only, 4 bytes", Bytes("\x01\x00\x00\x00", 4), true, kEmpty},
      {"version 2", Bytes("\x02\x00", 2) + be16(9) + tlv(1, kMac1), false, {}},
      {"command 1", Bytes("\x01\x01", 2) + be16(9) + tlv(1, kMac1), false, {}},
      {"3 bytes", Bytes("\x01\x00\x00", 3), false, {}},
      {"1 byte", Bytes("\x01", 1), false, {}},
      {"payload longer than the datagram",
       Bytes("\x01\x00", 2) + be16(10) + tlv(1, kMac1),
       false,
       {}},
      {"TLV running past the datagram", answer(tlv(1, kMac1) + bigLength), true,
       with(kEmpty, [](Expected& e) { e.hwaddr = "02:AA:00:00:00:01"; })},
      {"TLV running past the payload into trailing bytes",
       Bytes("\x01\x00", 2) + be16(9 + 5) + tlv(1, kMac1) + Bytes(1, 11) + be16(10) + "ab" +
           "cdefghijkl",
       true, with(kEmpty, [](Expected& e) { e.hwaddr = "02:AA:00:00:00:01"; })},
      {"TLV header cut short", answer(tlv(1, kMac1) + Bytes("\x0b\x00", 2)), true,
       with(kEmpty, [](Expected& e) { e.hwaddr = "02:AA:00:00:00:01"; })},
      {"64-byte hostname", answer(tlv(11, std::string(64, 'h'))), true,
       with(kEmpty, [](Expected& e) { e.hostname = std::string(63, 'h'); })},
      {"texts longer than their fields",
       answer(tlv(12, std::string(300, 'p')) + tlv(13, std::string(40, 'e')) +
              tlv(3, std::string(200, 'f'))),
       true,
       with(kEmpty,
            [](Expected& e) {
              e.product = std::string(15, 'p');
              e.essid = std::string(32, 'e');
              e.fwversion = std::string(91, 'f');
            })},
      {"quotes and control bytes", answer(tlv(11, "a\"b\\c\n\x01\x1f\x7f") + tlv(12, "Ve\"yra\t")),
       true,
       with(kEmpty,
            [](Expected& e) {
              e.hostname = "a\"b\\c\n\x01\x1f\x7f";
              e.product = "Ve\"yra\t";
            })},
      {"invalid UTF-8", answer(tlv(11, "ok\xff\xc3(\xe2\x82") + tlv(13, "\xc3\xa9t\xc3\xa9")), true,
       with(kEmpty,
            [](Expected& e) {
              e.hostname = "ok\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd";
              e.essid = "\xc3\xa9t\xc3\xa9";
            })},
      {"value with a zero byte ends the text", answer(tlv(11, Bytes("ab\0cd", 5))), true,
       with(kEmpty, [](Expected& e) { e.hostname = "ab"; })},
      {"two MACs: two addresses in order, the first one's IPv4",
       answer(tlv(2, kMac2 + kIp2) + tlv(2, kMac1 + kIp1) + tlv(1, kMac2)), true,
       with(kEmpty,
            [](Expected& e) {
              e.hwaddr = "02:AA:00:00:00:02";
              e.ipv4 = "198.51.100.7";
              e.addresses = {"02:AA:00:00:00:02 198.51.100.7", "02:AA:00:00:00:01 192.0.2.10"};
            })},
      {"address TLV of another length skipped", answer(tlv(2, kMac1 + kIp1 + "x") + tlv(2, kMac1)),
       true, kEmpty},
      {"hwaddr TLV longer than 6 bytes", answer(tlv(1, kMac1 + "zz")), true,
       with(kEmpty, [](Expected& e) { e.hwaddr = "02:AA:00:00:00:01"; })},
      {"hwaddr TLV shorter than 6 bytes skipped", answer(tlv(1, "\x02\xaa")), true, kEmpty},
      {"type 14 of length 1", answer(tlv(14, "\x02")), true,
       with(kEmpty, [](Expected& e) { e.wmode = 2; })},
      {"type 14 byte above 6", answer(tlv(14, "\x07")), true, kEmpty},
      {"uptime of another length skipped", answer(tlv(10, "\x00\x00\x01")), true, kEmpty},
      {"largest uptime", answer(tlv(10, be32(0xffffffff))), true,
       with(kEmpty, [](Expected& e) { e.uptime = 0xffffffffLL; })},
      {"unknown types skipped", answer(tlv(99, "zzz") + tlv(0, "") + tlv(11, "n")), true,
       with(kEmpty, [](Expected& e) { e.hostname = "n"; })},
  };
}

std::string str(json_t* object, const char* key) {
  const char* v = json_string_value(json_object_get(object, key));
  return v ? v : "<not a string>";
}

// The JSON document printed for devices, parsed back (null when invalid).
json_t* printJson(const device_list& devices) {
  std::unique_ptr<output_formatter> json = output_formatter_new_json();
  std::string text = json->print_header();
  for (const discovered_device& d : devices) text += json->print_device(d);
  text += json->print_footer();
  json_error_t error;
  json_t* doc = json_loads(text.c_str(), 0, &error);
  EXPECT_NE(nullptr, doc) << error.text << " in " << text;
  return doc;
}

void expectDevice(json_t* d, const Expected& e) {
  ASSERT_TRUE(json_is_object(d));
  EXPECT_EQ(e.hwaddr, str(d, "hwaddr"));
  EXPECT_EQ(e.ipv4, str(d, "ipv4"));
  EXPECT_EQ(e.hostname, str(d, "hostname"));
  EXPECT_EQ(e.product, str(d, "product"));
  EXPECT_EQ(e.uptime, json_integer_value(json_object_get(d, "uptime")));
  EXPECT_EQ(e.wmode, json_integer_value(json_object_get(d, "wmode")));
  EXPECT_EQ(e.essid, str(d, "essid"));
  EXPECT_EQ(e.fwversion, str(d, "fwversion"));
  std::vector<std::string> addresses;
  json_t* list = json_object_get(d, "addresses");
  for (size_t i = 0; i < json_array_size(list); ++i) {
    json_t* a = json_array_get(list, i);
    addresses.push_back(str(a, "hwaddr") + " " + str(a, "ipv4"));
  }
  EXPECT_EQ(e.addresses, addresses);
}

TEST(DiscoverParserTest, CraftedAnswersGiveTheRightDeviceAndValidJson) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<discovered_device> d = discovered_device_parse(
        reinterpret_cast<const uint8_t*>(c.datagram.data()), c.datagram.size());
    ASSERT_EQ(c.device, d != nullptr);
    if (!d) continue;
    device_list devices;
    device_list_add(devices, *d);
    json_t* doc = printJson(devices);
    ASSERT_NE(nullptr, doc);
    json_t* list = json_object_get(doc, "devices");
    ASSERT_EQ(1u, json_array_size(list));
    expectDevice(json_array_get(list, 0), c.expected);
    json_decref(doc);
  }
}

TEST(DiscoverParserTest, JsonLinesOfTheDaemonsAnswer) {
  Bytes datagram =
      answer(tlv(2, kMac1 + kIp1) + tlv(2, kMac2 + kIp2) + recorderPayload().substr(13));
  std::unique_ptr<discovered_device> d =
      discovered_device_parse(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
  ASSERT_NE(nullptr, d);
  std::unique_ptr<output_formatter> json = output_formatter_new_json();
  EXPECT_EQ("{ \"devices\": [\n", json->print_header());
  const std::string line =
      "{\"hwaddr\":\"02:AA:00:00:00:01\",\"ipv4\":\"192.0.2.10\",\"hostname\":\"Veyra default\","
      "\"product\":\"Veyra\",\"uptime\":3600,\"wmode\":-1,"
      "\"essid\":\"00000000-0000-0000-0000-00000000\","
      "\"addresses\":[{\"hwaddr\":\"02:AA:00:00:00:01\", \"ipv4\":\"192.0.2.10\"},"
      "{\"hwaddr\":\"02:AA:00:00:00:02\", \"ipv4\":\"198.51.100.7\"}],"
      "\"fwversion\":\"VEYRAN.x86.v2.1.0.069fecd716.130528.2249\"}\n";
  EXPECT_EQ(line, json->print_device(*d));
  EXPECT_EQ("," + line, json->print_device(*d));
  EXPECT_EQ("]}\n", json->print_footer());
}

TEST(DiscoverParserTest, TableShowsNamesAndReplacesWhatATerminalWouldObey) {
  Bytes datagram = answer(tlv(1, kMac1) + tlv(2, kMac1 + kIp1) + tlv(12, "Veyra") +
                          tlv(11, "a\"b\x1b[31m\x07\xc2\x9b\xe2\x82\xac\xff"));
  std::unique_ptr<discovered_device> d =
      discovered_device_parse(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
  ASSERT_NE(nullptr, d);
  std::unique_ptr<output_formatter> table = output_formatter_new_table();
  EXPECT_EQ("MAC address        IP address       Type           Name\n", table->print_header());
  // The quote stays as it is; ESC, BEL and the C1 CSI become '?', the euro
  // sign stays, the stray byte becomes '?'.
  EXPECT_EQ("02:AA:00:00:00:01  192.0.2.10       Veyra         'a\"b?[31m??\xe2\x82\xac?' \n",
            table->print_device(*d));
  discovered_device empty;
  EXPECT_EQ("00:00:00:00:00:00  0.0.0.0                        '' \n", table->print_device(empty));
  EXPECT_EQ("Total: 2 devices.\n", table->print_footer());
}

// Repeated answers and answers over several interfaces: each MAC once, with
// its latest answer, newest first.
TEST(DiscoverParserTest, DeviceListKeepsEachMacOnceNewestFirst) {
  auto device = [](const Bytes& mac, const char* name) {
    discovered_device d;
    memcpy(d.hwaddr, mac.data(), 6);
    snprintf(d.hostname, sizeof(d.hostname), "%s", name);
    return d;
  };
  device_list devices;
  device_list_add(devices, device(kMac1, "first"));
  device_list_add(devices, device(kMac2, "second"));
  device_list_add(devices, device(kMac1, "first again"));
  device_list_add(devices, device(kMac1, "first latest"));
  std::vector<std::string> names;
  for (const discovered_device& d : devices) names.push_back(d.hostname);
  EXPECT_EQ((std::vector<std::string>{"first latest", "second"}), names);
}

TEST(DiscoverParserTest, JsonEscapeTable) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\\\"\b\f\n\r\t", "\\\\\\\"\\b\\f\\n\\r\\t"},
      {"\x01\x1f\x7f", "\\u0001\\u001F\x7f"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
      {"\x80x", "\xef\xbf\xbdx"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.out, json_escape(c.in)) << ::testing::PrintToString(std::string(c.in));
  }
  EXPECT_EQ("", json_escape(nullptr));
}

}  // namespace
