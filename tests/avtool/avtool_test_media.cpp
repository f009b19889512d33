#include "tests/avtool/avtool_test_media.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "nvr/runtime/auto_fd.h"
#include "tests/support/test_support.h"

#ifndef QRVN_AVTOOL_PATH
#error "QRVN_AVTOOL_PATH must name the built qrvn.avtool"
#endif

namespace avtooltest {

namespace {

using Words = std::vector<std::string>;

const Words kTestSource = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
const Words kSineSource = {"-f", "lavfi", "-i", "sine=sample_rate=48000"};

// File name and the ffmpeg arguments (between the inputs and the output) of
// each medium. A changed recipe gets a new name, so stale files are never
// reused.
struct Recipe {
  const char* name;
  bool audio;
  Words codec;
};

Recipe recipeOf(Media media) {
  switch (media) {
    case Media::kMp4:
      return {"av_v1.mp4", true, {"-c:v", "libx264", "-g", "25", "-c:a", "aac"}};
    case Media::kTs:
      return {"av_v1.ts", true, {"-c:v", "libx264", "-g", "25", "-c:a", "aac"}};
    case Media::kNoKeyTs:
      return {"nokey_v1.ts", false, {"-c:v", "libx264", "-g", "25", "-bsf:v", "noise=drop=lt(n\\,3)"}};
    case Media::kVideoOnlyMp4:
      return {"video_v1.mp4", false, {"-c:v", "libx264", "-g", "25"}};
    case Media::kCameraMp4:
      return {"camera_v1.mp4", true, {"-c:v", "libx264", "-bf", "0", "-g", "25", "-c:a", "aac"}};
  }
  return {"", false, {}};
}

std::string mediaDir() { return qrvntest::selfDir() + "/avtool_media"; }

}  // namespace

int runProgram(const Words& argv, const std::string& outPath, int budgetMs) {
  int status = qrvntest::runProgramInChild(argv, outPath, budgetMs);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string mediaFile(Media media) {
  const Recipe recipe = recipeOf(media);
  const std::string dir = mediaDir();
  const std::string path = dir + "/" + recipe.name;
  mkdir(dir.c_str(), 0755);
  AutoFd lock(open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() < 0 || flock(lock.get(), LOCK_EX) != 0) return "";
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;

  const std::string partial = path + ".partial";
  Words argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), kTestSource.begin(), kTestSource.end());
  if (recipe.audio) argv.insert(argv.end(), kSineSource.begin(), kSineSource.end());
  argv.push_back("-t");
  argv.push_back("3");
  argv.insert(argv.end(), recipe.codec.begin(), recipe.codec.end());
  argv.push_back("-f");
  argv.push_back(path.substr(path.rfind('.') + 1) == "ts" ? "mpegts" : "mp4");
  argv.push_back(partial);
  if (runProgram(argv, "/dev/null") != 0 || rename(partial.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
    return "";
  }
  return path;
}

namespace {

Words avtoolArgv(const Words& args) {
  Words argv = {QRVN_AVTOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void takeOutput(ToolRun& run, std::string written) {
  static const std::regex kColour("\x1b\\[[0-9;]*m");
  run.out = std::regex_replace(written, kColour, "");
  run.written = std::move(written);
}

}  // namespace

ToolRun runAvtool(const Words& args, const std::string& outPath, int budgetMs) {
  ToolRun run;
  run.exitStatus = runProgram(avtoolArgv(args), outPath, budgetMs);
  takeOutput(run, qrvntest::readFile(outPath));
  return run;
}

ToolRun runAvtoolOnTerminal(const Words& args, int budgetMs) {
  ToolRun run;
  std::string written;
  const int status = qrvntest::runProgramOnTerminal(avtoolArgv(args), written, budgetMs);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  takeOutput(run, std::move(written));
  return run;
}

Words problems(const std::string& out) {
  Words found;
  for (const std::string& line : lines(out)) {
    if (line.compare(0, 11, "### Error: ") == 0 || line.compare(0, 13, "### Warning: ") == 0) {
      found.push_back(line.substr(4));
    }
  }
  return found;
}

Words lines(const std::string& text) {
  Words result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

Probe probe(const std::string& file, const std::string& scratchDir) {
  Probe result;
  const std::string outPath = scratchDir + "/ffprobe.out";
  if (runProgram({"ffprobe", "-v", "error", "-of", "compact", "-show_entries",
                  "format=duration:stream=codec_type,codec_name,time_base:"
                  "packet=stream_index,pts,dts,duration,size,flags",
                  "-show_packets", file},
                 outPath) != 0) {
    return result;
  }
  for (const std::string& line : lines(qrvntest::readFile(outPath))) {
    // "section|key=value|key=value..."
    std::map<std::string, std::string> v;
    std::string section;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      size_t eq = field.find('=');
      if (eq == std::string::npos) {
        if (section.empty()) section = field;
      } else {
        v[field.substr(0, eq)] = field.substr(eq + 1);
      }
    }
    if (section == "packet") {
      ProbePacket p;
      p.stream = atoi(v["stream_index"].c_str());
      p.hasPts = v["pts"] != "N/A";
      p.hasDts = v["dts"] != "N/A";
      p.pts = strtoll(v["pts"].c_str(), nullptr, 10);
      p.dts = strtoll(v["dts"].c_str(), nullptr, 10);
      p.duration = strtoll(v["duration"].c_str(), nullptr, 10);
      p.size = atoi(v["size"].c_str());
      p.key = !v["flags"].empty() && v["flags"][0] == 'K';
      result.packets.push_back(p);
    } else if (section == "stream") {
      ProbeStream s;
      s.codecType = v["codec_type"];
      s.codecName = v["codec_name"];
      sscanf(v["time_base"].c_str(), "%d/%d", &s.timeBaseNum, &s.timeBaseDen);
      result.streams.push_back(s);
    } else if (section == "format") {
      result.duration = atof(v["duration"].c_str());
    }
  }
  result.ok = !result.streams.empty();
  return result;
}

}  // namespace avtooltest
