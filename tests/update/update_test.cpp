// qrvn.update run as a program, as its caller runs it: exit codes, the exact
// messages on each stream, and the background installation, with stand-ins
// for sudo, dpkg and apt-get first in PATH (tests/sim/update_bin) and the
// real dpkg-deb checking packages the tests build.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

#ifndef QRVN_UPDATE_PATH
#error "QRVN_UPDATE_PATH must name the built qrvn.update"
#endif

namespace {

using Words = std::vector<std::string>;
using qrvntest::listDir;
using qrvntest::readFile;
using qrvntest::writeFile;

const int kWaitMs = 30000;

enum class Fixture { kNone, kDirectory, kGood, kOtherMaintainer, kNoMaintainer, kNoVeyra, kCorrupt };

struct ToolRun {
  int exitStatus = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

// Replaces every "{key}" in text.
std::string substitute(std::string text, const std::string& key, const std::string& value) {
  const std::string mark = "{" + key + "}";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

// Words of one stand-in record: fields ended by NUL bytes.
Words splitNul(const std::string& record) {
  Words words;
  size_t pos = 0;
  for (size_t end; (end = record.find('\0', pos)) != std::string::npos; pos = end + 1) {
    words.push_back(record.substr(pos, end - pos));
  }
  return words;
}

// Runs argv with standard output discarded; the wait status.
int runQuietly(const Words& argv) { return qrvntest::runProgramInChild(argv, "/dev/null"); }

// One run's world: the stand-ins' state, the updater's working directory,
// its TMPDIR and a folder for packages, all in a fresh temporary directory.
class UpdateSandbox {
 public:
  UpdateSandbox()
      : sim_(tmp_.file("sim")), work_(tmp_.file("work")), tmpRoot_(tmp_.file("tmp")), pkgs_(tmp_.file("pkgs")) {
    for (const std::string& dir : {sim_, work_, tmpRoot_, pkgs_}) mkdir(dir.c_str(), 0755);
  }

  // Builds a package with dpkg-deb (or puts the fixture's thing) at path.
  void makeFixture(Fixture kind, const std::string& path) {
    if (kind == Fixture::kNone) return;
    if (kind == Fixture::kDirectory) {
      ASSERT_EQ(0, mkdir(path.c_str(), 0755));
      return;
    }
    std::string package = kind == Fixture::kNoVeyra ? "quorvane-tools" : "veyra-server";
    std::string domain = kind == Fixture::kOtherMaintainer ? "other-maker.example" : QRVN_UPDATE_MAINTAINER_DOMAIN;
    // dpkg-deb builds a package without the field, after a warning; asked
    // for the field, it prints an empty line.
    std::string maintainer =
        kind == Fixture::kNoMaintainer ? "" : "Maintainer: Update Builder <builds@" + domain + ">\n";
    std::string root = tmp_.file("root-" + std::to_string(++roots_));
    for (const std::string& dir : {root, root + "/DEBIAN", root + "/opt", root + "/opt/veyra"}) {
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    }
    ASSERT_TRUE(writeFile(root + "/DEBIAN/control",
                          "Package: " + package + "\nVersion: 2.1.0\nArchitecture: all\n" + maintainer +
                              "Description: update package for the updater's tests\n"));
    ASSERT_TRUE(writeFile(root + "/opt/veyra/VERSION", "2.1.0 " + path + "\n"));
    std::string built = root + ".deb";
    ASSERT_EQ(0, runQuietly({"dpkg-deb", "--build", "--root-owner-group", root, built}));
    std::string bytes = readFile(built);
    if (kind == Fixture::kCorrupt) bytes.resize(bytes.size() / 2);
    ASSERT_TRUE(writeFile(path, bytes));
  }

  // Runs qrvn.update with args in work_, the stand-ins first in PATH and
  // TMPDIR in tmpRoot_. The caller's DEBIAN_* values are ones the updater
  // must replace.
  ToolRun runUpdate(const Words& args) {
    std::string outPath = tmp_.file("update.out");
    std::string errPath = tmp_.file("update.err");
    int status = qrvntest::runInChild(
        [&] {
          int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (errFd < 0 || dup2(errFd, 2) < 0 || chdir(work_.c_str()) != 0) return 126;
          std::string path = std::string(QRVN_UPDATE_STANDINS) + "/path:" + getenv("PATH");
          setenv("PATH", path.c_str(), 1);
          setenv("TMPDIR", tmpRoot_.c_str(), 1);
          setenv("QRVN_UPDATE_SIM_DIR", sim_.c_str(), 1);
          setenv("DEBIAN_FRONTEND", "readline", 1);
          setenv("DEBIAN_PRIORITY", "low", 1);
          std::vector<char*> argv{const_cast<char*>("qrvn.update")};
          for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
          argv.push_back(nullptr);
          execv(QRVN_UPDATE_PATH, argv.data());
          return 127;
        },
        outPath, kWaitMs);
    ToolRun run;
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
  }

  // Every call the stand-in sudo saw, in order: "FRONTEND=..",
  // "PRIORITY=..", then its arguments.
  std::vector<Words> sudoCalls() {
    std::vector<Words> calls;
    for (const std::string& name : listDir(sim_ + "/calls")) calls.push_back(splitNul(readFile(sim_ + "/calls/" + name)));
    return calls;
  }

  // Lets the held stand-in dpkg go on.
  void hold() { ASSERT_TRUE(writeFile(sim_ + "/hold", "")); }
  void release() { ASSERT_TRUE(writeFile(sim_ + "/release", "")); }
  // The installation's last step has run and the private copy is gone.
  bool installationEnded() { return access((sim_ + "/configured").c_str(), F_OK) == 0 && listDir(tmpRoot_).empty(); }

  // The installation logs in the working directory.
  Words logFiles() {
    Words logs;
    for (const std::string& name : listDir(work_)) {
      if (name.compare(0, 13, "veyra-update-") == 0) logs.push_back(name);
    }
    return logs;
  }

  qrvntest::TempDir tmp_;
  const std::string sim_;      // the stand-ins' state
  const std::string work_;     // the updater's working directory
  const std::string tmpRoot_;  // its TMPDIR: where the private copy goes
  const std::string pkgs_;     // packages given by absolute path

 private:
  int roots_ = 0;
};

struct RefusalCase {
  const char* name;
  Fixture fixture;
  const char* file;  // in the working directory, given as it stands; nullptr: no argument
  const char* deny;  // tool for which "sudo -n -l" says no, or nullptr
  int exitCode;
  const char* out;
  const char* err;    // {path}, {uid} and {integrity} are filled in
  Words sudoAsked;    // tools asked about with "sudo -n -l", in order
};

const char kNoUpdater[] = "ERROR: no updater found for '{path}'!\n";
const char kNoSudo[] =
    "ERROR: Passwordless sudo access to dpkg and apt-get for user (uid={uid}) is REQUIRED!\n"
    "ERROR: no updater found for '{path}'!\n";

// Every refusal of the foreground, with its exact output on each stream;
// none of them installs anything, leaves a log or keeps a private copy. A
// wrong name, another maintainer, no Maintainer field and a package name
// without the word are refused with the "no updater found" line alone.
TEST(UpdateTest, RefusalsExitWithTheirCodeAndMessage) {
  const RefusalCase cases[] = {
      {"no argument", Fixture::kNone, nullptr, nullptr, 1,
       "Quorvane Veyra2 v2.1.0 updater utility\nUsage: qrvn.update <updatefile>\n", "", {}},
      {"missing path", Fixture::kNone, "missing.deb", nullptr, 10, "",
       "ERROR: cannot stat file: {path}: No such file or directory (2)\n", {}},
      {"directory", Fixture::kDirectory, "folder.deb", nullptr, 11, "", "ERROR: {path} is not a regular file!\n", {}},
      {"four characters", Fixture::kGood, ".deb", nullptr, 12, "", kNoUpdater, {}},
      {"upper-case suffix", Fixture::kGood, "veyra.DEB", nullptr, 12, "", kNoUpdater, {}},
      {"five characters pass the name test", Fixture::kOtherMaintainer, "a.deb", nullptr, 12, "", kNoUpdater,
       {"dpkg", "apt-get"}},
      {"no sudo for dpkg", Fixture::kGood, "veyra.deb", "dpkg", 12, "", kNoSudo, {"dpkg"}},
      {"no sudo for apt-get", Fixture::kGood, "veyra.deb", "apt-get", 12, "", kNoSudo, {"dpkg", "apt-get"}},
      {"corrupt archive", Fixture::kCorrupt, "veyra.deb", nullptr, 12, "",
       "ERROR: Failed checking package integrity: {integrity}\nERROR: no updater found for '{path}'!\n",
       {"dpkg", "apt-get"}},
      {"other maintainer", Fixture::kOtherMaintainer, "veyra.deb", nullptr, 12, "", kNoUpdater, {"dpkg", "apt-get"}},
      {"no Maintainer field", Fixture::kNoMaintainer, "veyra.deb", nullptr, 12, "", kNoUpdater, {"dpkg", "apt-get"}},
      {"name without veyra", Fixture::kNoVeyra, "veyra.deb", nullptr, 12, "", kNoUpdater, {"dpkg", "apt-get"}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSandbox box;
    std::string file = c.file ? c.file : "";
    ASSERT_NO_FATAL_FAILURE(box.makeFixture(c.fixture, box.work_ + "/" + file));
    if (c.deny) {
      ASSERT_TRUE(writeFile(box.sim_ + "/deny-" + c.deny, ""));
    }
    // The raw wait status of dpkg-deb's archive check (512 for its exit
    // code 2), not the exit code.
    std::string integrity;
    if (c.fixture == Fixture::kCorrupt) {
      const int status = runQuietly({"dpkg-deb", "-c", box.work_ + "/" + file});
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
      integrity = std::to_string(status);
    }

    ToolRun run = box.runUpdate(c.file ? Words{file} : Words{});
    EXPECT_EQ(c.exitCode, run.exitStatus);
    EXPECT_EQ(c.out, run.out);
    std::string err = substitute(c.err, "path", file);
    err = substitute(substitute(err, "uid", std::to_string(getuid())), "integrity", integrity);
    EXPECT_EQ(err, run.err);

    Words asked;
    for (const Words& call : box.sudoCalls()) {
      ASSERT_EQ(5u, call.size()) << "only \"sudo -n -l <tool>\" may be run";
      EXPECT_EQ((Words{"-n", "-l"}), Words(call.begin() + 2, call.begin() + 4));
      asked.push_back(call[4]);
    }
    EXPECT_EQ(c.sudoAsked, asked);
    EXPECT_TRUE(box.logFiles().empty());
    EXPECT_TRUE(listDir(box.tmpRoot_).empty()) << "the private copy is removed";
  }
}

// A good package at a path with blanks and shell text: the updater exits 0
// while the installation still runs, the log starts with its line, and
// sudo runs the three steps in order, each with -E -n --, the Debian
// variables replaced and the private copy's path as one argument.
TEST(UpdateTest, InstallsInTheBackgroundWithTheLogAndTheThreeSteps) {
  UpdateSandbox box;
  std::string dir = box.pkgs_ + "/with blanks $(touch x)";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  const std::string name = "veyra update $(touch x).deb";
  std::string package = dir + "/" + name;
  ASSERT_NO_FATAL_FAILURE(box.makeFixture(Fixture::kGood, package));
  box.hold();

  ToolRun run = box.runUpdate({package});
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("", run.err);
  EXPECT_NE(0, access((box.sim_ + "/installed.deb").c_str(), F_OK)) << "exited before the installation ended";
  ASSERT_TRUE(qrvntest::waitUntil([&] { return box.sudoCalls().size() == 3; }, kWaitMs)) << "dpkg -i started";
  Words logs = box.logFiles();
  ASSERT_EQ(1u, logs.size());
  EXPECT_TRUE(std::regex_match(logs[0], std::regex(R"(veyra-update-[A-Za-z0-9]{10}\.log)"))) << logs[0];
  // All ten X are replaced (a random "XXXX" has a chance of 62^-4).
  EXPECT_NE("XXXX", logs[0].substr(13, 4)) << logs[0];
  std::string logPath = box.work_ + "/" + logs[0];
  EXPECT_TRUE(std::regex_search(readFile(logPath), std::regex(R"(^Starting update at \S[^\n]* \.\.\.\n)")))
      << readFile(logPath);

  box.release();
  ASSERT_TRUE(qrvntest::waitUntil([&] { return box.installationEnded(); }, kWaitMs));
  std::vector<Words> calls = box.sudoCalls();
  ASSERT_EQ(5u, calls.size());
  EXPECT_EQ((Words{"-n", "-l", "dpkg"}), Words(calls[0].begin() + 2, calls[0].end()));
  EXPECT_EQ((Words{"-n", "-l", "apt-get"}), Words(calls[1].begin() + 2, calls[1].end()));
  ASSERT_EQ(8u, calls[2].size());
  std::string copy = calls[2][7];
  EXPECT_EQ(box.tmpRoot_ + "/veyra-update-pkg.", copy.substr(0, box.tmpRoot_.size() + 18));
  EXPECT_EQ("/" + name, copy.substr(copy.rfind('/')));
  const std::vector<Words> steps = {
      {"-E", "-n", "--", "dpkg", "-i", copy},
      {"-E", "-n", "--", "apt-get", "install", "-fqy"},
      {"-E", "-n", "--", "dpkg", "--configure", "--pending"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    Words expected{"FRONTEND=noninteractive", "PRIORITY=critical"};
    expected.insert(expected.end(), steps[i].begin(), steps[i].end());
    EXPECT_EQ(expected, calls[2 + i]);
  }
  EXPECT_EQ(readFile(package), readFile(box.sim_ + "/installed.deb"));
  EXPECT_NE(0, access((box.work_ + "/x").c_str(), F_OK)) << "shell text in the path was run";

  std::string log = readFile(logPath);
  size_t unpacked = log.find("Unpacking " + name + " (stand-in) ...\n");
  size_t warned = log.find("dpkg (stand-in): warning: nothing really installed\n");
  size_t repaired = log.find("Reading package lists... (stand-in)\n");
  size_t configured = log.find("Setting up (stand-in) ...\n");
  EXPECT_LT(unpacked, warned) << log;
  EXPECT_LT(warned, repaired) << log;
  EXPECT_LT(repaired, configured) << log;
  EXPECT_NE(std::string::npos, configured) << log;
}

// The package is replaced right after the updater exited 0: what gets
// installed is still the package that was checked.
TEST(UpdateTest, FileReplacedAfterExitIsNotWhatGetsInstalled) {
  UpdateSandbox box;
  std::string package = box.pkgs_ + "/veyra.deb";
  ASSERT_NO_FATAL_FAILURE(box.makeFixture(Fixture::kGood, package));
  std::string checked = readFile(package);
  std::string other = box.pkgs_ + "/other.deb";
  ASSERT_NO_FATAL_FAILURE(box.makeFixture(Fixture::kOtherMaintainer, other));
  box.hold();

  ASSERT_EQ(0, box.runUpdate({package}).exitStatus);
  ASSERT_TRUE(writeFile(package, readFile(other)));  // in place: the same file, new bytes
  box.release();
  ASSERT_TRUE(qrvntest::waitUntil([&] { return box.installationEnded(); }, kWaitMs));
  EXPECT_EQ(checked, readFile(box.sim_ + "/installed.deb"));
}

}  // namespace
