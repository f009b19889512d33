// The protocol reference for integrators (docs/protocol.md) against the
// code: a section for every target the request handler serves, and a row of
// the status table for every status text. The names come from the code's own
// tables, so a target or status added there fails here until it is written
// up.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "nvr/rpc/rpc_request_handler.h"
#include "nvr/runtime/rpc_status.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> docLines() {
  std::istringstream text(qrvntest::readFile(QRVN_PROTOCOL_DOC));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool startsWith(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0;
}

// Whether a line begins with one of the prefixes.
bool anyLineStarts(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
  for (const std::string& line : lines)
    for (const std::string& prefix : prefixes)
      if (startsWith(line, prefix)) return true;
  return false;
}

// The names that the doc lacks, one quoted name a line.
std::string missing(const std::vector<std::string>& lines, const std::vector<std::string>& names,
                    std::vector<std::string> (*prefixesOf)(const std::string& name)) {
  std::string absent;
  for (const std::string& name : names)
    if (!anyLineStarts(lines, prefixesOf(name))) absent += "\"" + name + "\"\n";
  return absent;
}

std::vector<std::string> sectionHeading(const std::string& target) {
  return {"### \"" + target + "\""};
}

// The row may go on after the text (the managing NVR's values follow one of
// them), but not with more of a name: "rpc.sts.ErrorSsh" is not
// "rpc.sts.ErrorSshAuth".
std::vector<std::string> tableRow(const std::string& text) {
  return {"| \"" + text + "\"", "| \"" + text + " "};
}

TEST(RpcProtocolDocTest, HasASectionForEveryRequestTarget) {
  const std::vector<std::string> lines = docLines();
  ASSERT_FALSE(lines.empty()) << QRVN_PROTOCOL_DOC;
  const std::vector<std::string> targets = rpcRequestTargets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ("", missing(lines, targets, sectionHeading))
      << "targets without a section \"### \"<target>\"\" in " << QRVN_PROTOCOL_DOC;
}

TEST(RpcProtocolDocTest, HasATableRowForEveryStatusText) {
  const std::vector<std::string> lines = docLines();
  ASSERT_FALSE(lines.empty()) << QRVN_PROTOCOL_DOC;
  const std::vector<std::string> texts(std::begin(kStatusTexts), std::end(kStatusTexts));
  EXPECT_EQ("", missing(lines, texts, tableRow))
      << "status texts without a row \"| \"<text>\"\" in " << QRVN_PROTOCOL_DOC;
}

}  // namespace
