// evostreamms: the media server stand-in. Started as the daemon starts the
// real server (evostreamms <path of config.lua>), it answers
// GET /<command>?params=<Base64> on 127.0.0.1:7777 with JSON.
//
// config.lua: lines of the form  name = "value"  are read. logDir (the log
// file evostream.log goes there) and configDir (pushPullSetup.xml is written
// there at start and after every change) are used; a placeholder
// "__NAME__" left anywhere makes the stand-in refuse to start (exit 2).
// Start-up switches for tests: simStart = "exit" (exit 1 at once, after
// writing the moment on the monotonic clock, "<seconds> <nanoseconds>", to
// <logDir>/exited), "hang"
// (listen, never answer); simStartDelayMs = "<ms>" (listen late); simBuild
// = "<text>" (what "version" reports; default "1680"); simMedia = "ffmpeg"
// (pulls and HLS outputs really move media, see evostreamms_media.h).
//
// Control endpoints for tests (plain query strings):
//   /_sim/calls       every API call in order: command, decoded params, raw,
//                     the answer's status; removals also the kind and stream
//                     of the configuration they name
//   /_sim/configs     the live pulls, HLS outputs and recordings
//   /_sim/flags       anomalies seen (a second pull of one stream name, the
//                     removal of an unknown config id)
//   /_sim/fail?command=<c>&mode=<m>   reply fault for one command (mode
//       none clears): status, http500, notjson, missing, wrongtype,
//       twoConfigIds, intUpTime, dupName, never, slow:<ms>, build:<text>,
//       crlf (a good reply ending in a run of CR and LF), huge:<bytes> and
//       hugeChunked:<bytes> (a well-formed SUCCESS answer of exactly that
//       many bytes, its "data" an array of small objects without pull
//       settings; sent with a Content-Length, or chunked). A faulty reply
//       leaves the state unchanged; slow applies the command and answers
//       late, crlf applies it too.
//   /_sim/media       the media processes (simMedia = "ffmpeg"): per config
//                     id its kind, pid, starts and frames read
//   /_sim/reset       forget calls, flags and faults
// The Base64 is taken from the raw query, never URL-decoded.
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <sys/queue.h>
#include <jansson.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "tests/sim/evostreamms_media.h"
#include "tests/sim/evostreamms_state.h"

namespace {

using simems::Answer;
using simems::EmsState;

struct Server {
  EmsState state;
  std::string build = "1680";
  std::string logPath;
  std::string setupPath;
  std::map<std::string, std::string> faults;  // command -> mode
  json_t* calls = json_array();
  std::unique_ptr<simems::MediaEngine> media;  // simMedia = "ffmpeg" only
};

Server* server = nullptr;

void logLine(const std::string& line) {
  if (server->logPath.empty()) return;
  std::ofstream out(server->logPath, std::ios::app);
  out << line << "\n";
}

void writeSetup(const EmsState& state) {
  if (server->setupPath.empty()) return;
  std::ofstream out(server->setupPath, std::ios::trunc);
  out << "<pushPullSetup>\n";
  for (const auto& entry : state.configs()) {
    out << "  <config id=\"" << entry.first << "\" kind=\"" << entry.second.kind << "\" stream=\""
        << entry.second.localStreamName << "\"/>\n";
  }
  out << "</pushPullSetup>\n";
}

void sendJson(struct evhttp_request* req, json_t* value, const char* trailer = "\r\n") {
  char* text = json_dumps(value, JSON_PRESERVE_ORDER | JSON_COMPACT);
  struct evbuffer* body = evbuffer_new();
  evbuffer_add_printf(body, "%s%s", text ? text : "{}", trailer);
  evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
  evhttp_send_reply(req, 200, "OK", body);
  evbuffer_free(body);
  free(text);
}

// Turns a correct answer into the reply fault of mode. False when mode is
// not one that changes the answer's JSON.
bool applyJsonFault(const std::string& command, const std::string& mode, json_t* reply) {
  json_t* data = json_object_get(reply, "data");
  if (mode == "missing") {
    if (command == "version") return json_object_del(data, "buildNumber") == 0;
    if (command == "createHlsStream") return json_object_del(data, "configIds") == 0;
    if (command == "listPullPushConfig") return json_object_del(data, "hls") == 0;
    if (command == "listStreams") return json_object_del(json_array_get(data, 0), "uniqueId") == 0;
    return json_object_del(data, "configId") == 0;
  }
  if (mode == "wrongtype") {
    if (command == "version") return json_object_set_new(data, "buildNumber", json_integer(1680)) == 0;
    if (command == "createHlsStream") return json_object_set_new(data, "configIds", json_string("1")) == 0;
    if (command == "listPullPushConfig") return json_object_set_new(data, "pull", json_object()) == 0;
    if (command == "listStreams") return json_object_set_new(reply, "data", json_string("streams")) == 0;
    return json_object_set_new(data, "configId", json_string("1")) == 0;
  }
  if (mode == "twoConfigIds") {
    return json_object_set_new(data, "configIds", json_pack("[i, i]", 1, 2)) == 0;
  }
  if (mode == "intUpTime") {
    return json_object_set_new(json_array_get(data, 0), "upTime", json_integer(1000)) == 0;
  }
  if (mode == "dupName") {
    return json_array_append(data, json_array_get(data, 0)) == 0;
  }
  return false;
}

// The huge answers are made of one 1 MiB piece of array elements, queued by
// reference as often as needed: the stand-in holds 1 MiB however long the
// answer is, and a client that stops reading only ends the connection.
const size_t kHugePieceBytes = 1 << 20;

const std::string& hugePiece() {
  static const std::string piece = [] {
    const std::string element = "{\"pad\":\"0123456789abcdefghijk\"},";  // 32 bytes, a divisor of the piece
    std::string text;
    while (text.size() < kHugePieceBytes) text += element;
    return text;
  }();
  return piece;
}

void addHugePiece(struct evbuffer* buffer, size_t bytes) {
  evbuffer_add_reference(buffer, hugePiece().data(), bytes, nullptr, nullptr);
}

// Sends a SUCCESS answer of exactly bytes bytes (at least the frame's 58).
void sendHuge(struct evhttp_request* req, size_t bytes, bool chunked) {
  const std::string head = "{\"status\":\"SUCCESS\",\"description\":\"\",\"data\":[";
  const std::string tail = "{}]}";
  const size_t fill = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
  struct evbuffer* body = evbuffer_new();
  evbuffer_add(body, head.data(), head.size());
  if (chunked) evhttp_send_reply_start(req, 200, "OK");
  for (size_t left = fill / kHugePieceBytes; left > 0; --left) {
    addHugePiece(body, kHugePieceBytes);
    if (!chunked) continue;
    evhttp_send_reply_chunk(req, body);  // empties body
  }
  // The rest as blanks, which JSON allows before the last element.
  const std::string blanks(fill % kHugePieceBytes, ' ');
  evbuffer_add(body, blanks.data(), blanks.size());
  evbuffer_add(body, tail.data(), tail.size());
  if (chunked) {
    evhttp_send_reply_chunk(req, body);
    evhttp_send_reply_end(req);
  } else {
    evhttp_send_reply(req, 200, "OK", body);
  }
  evbuffer_free(body);
}

// Adds to a removal's call record what it removes: "kind" and "stream" of
// the configuration, when the id names one.
void describeRemoval(const std::map<std::string, std::string>& pairs, json_t* call) {
  auto id = pairs.find("id");
  if (id == pairs.end()) return;
  auto config = server->state.configs().find(atoi(id->second.c_str()));
  if (config == server->state.configs().end()) return;
  json_object_set_new(call, "kind", json_string(config->second.kind.c_str()));
  json_object_set_new(call, "stream", json_string(config->second.localStreamName.c_str()));
}

void onApi(struct evhttp_request* req, const std::string& command, const std::string& raw) {
  std::string params;
  std::map<std::string, std::string> pairs;
  const bool decoded = simems::decodeBase64(raw, params) && simems::parsePairs(params, pairs);
  json_t* call = json_pack("{s:s, s:s, s:s, s:b}", "command", command.c_str(), "params", params.c_str(), "raw",
                           raw.c_str(), "decoded", decoded);
  json_array_append_new(server->calls, call);
  if (command == "removePullPushConfig") describeRemoval(pairs, call);
  if (server->media && command == "removePullPushConfig")
    server->media->noteRemoval(atoi(pairs["id"].c_str()), pairs["removeHlsHdsFiles"] == "1");
  logLine("request " + command);

  auto fault = server->faults.find(command);
  const std::string mode = fault == server->faults.end() ? "" : fault->second;
  if (mode == "never") return;  // the connection stays open without an answer
  if (mode == "http500") {
    evhttp_send_error(req, 500, "Internal Server Error");
    return;
  }
  if (mode == "notjson") {
    struct evbuffer* body = evbuffer_new();
    evbuffer_add_printf(body, "<html>not json</html>\r\n");
    evhttp_send_reply(req, 200, "OK", body);
    evbuffer_free(body);
    return;
  }
  if (mode.compare(0, 5, "huge:") == 0 || mode.compare(0, 12, "hugeChunked:") == 0) {
    sendHuge(req, strtoull(mode.c_str() + mode.find(':') + 1, nullptr, 10), mode[4] == 'C');
    return;
  }
  if (mode.compare(0, 5, "slow:") == 0) usleep(static_cast<useconds_t>(atoi(mode.c_str() + 5)) * 1000);

  Answer answer;
  const bool changesState = mode.empty() || mode == "crlf" || mode.compare(0, 5, "slow:") == 0;
  if (!decoded) {
    answer.status = "FAIL";
    answer.description = "Invalid parameters";
  } else if (mode.compare(0, 6, "build:") == 0) {
    server->state.handle(command, pairs, mode.substr(6), answer);
  } else if (changesState || command == "version" || command.compare(0, 4, "list") == 0) {
    server->state.handle(command, pairs, server->build, answer);
  } else {
    // A fault on a command that changes state: answer as if it had been
    // applied, but keep the state as it was.
    std::map<int32_t, simems::Config> kept = server->state.configs();
    server->state.handle(command, pairs, server->build, answer);
    server->state.restore(kept);
  }
  if (mode == "status") {
    answer.status = "FAIL";
    answer.description = "Simulated failure";
  }
  json_t* reply = json_pack("{s:o, s:s, s:s}", "data", answer.data ? answer.data : json_null(), "description",
                            answer.description.c_str(), "status", answer.status.c_str());
  json_object_set_new(call, "status", json_string(answer.status.c_str()));
  if (server->media) server->media->sync(server->state.configs());
  if (!mode.empty()) applyJsonFault(command, mode, reply);
  sendJson(req, reply, mode == "crlf" ? "\r\n\r\n\n\r" : "\r\n");
  json_decref(reply);
}

void onControl(struct evhttp_request* req, const std::string& what, const char* query) {
  struct evkeyvalq args;
  TAILQ_INIT(&args);
  if (query) evhttp_parse_query_str(query, &args);
  json_t* reply = nullptr;
  if (what == "calls") {
    reply = json_pack("{s:O}", "calls", server->calls);
  } else if (what == "configs") {
    reply = server->state.configsJson();
  } else if (what == "flags") {
    json_t* flags = json_array();
    for (const std::string& flag : server->state.flags()) json_array_append_new(flags, json_string(flag.c_str()));
    reply = json_pack("{s:o}", "flags", flags);
  } else if (what == "fail") {
    const char* command = evhttp_find_header(&args, "command");
    const char* mode = evhttp_find_header(&args, "mode");
    if (command && mode && strcmp(mode, "none") != 0) server->faults[command] = mode;
    if (command && mode && strcmp(mode, "none") == 0) server->faults.erase(command);
    reply = json_pack("{s:b}", "ok", command && mode);
  } else if (what == "media") {
    reply = server->media ? server->media->describe() : json_object();
  } else if (what == "reset") {
    json_array_clear(server->calls);
    server->state.clearFlags();
    server->faults.clear();
    reply = json_pack("{s:b}", "ok", 1);
  }
  evhttp_clear_headers(&args);
  if (reply == nullptr) {
    evhttp_send_error(req, 404, "Not Found");
    return;
  }
  sendJson(req, reply);
  json_decref(reply);
}

void onRequest(struct evhttp_request* req, void*) {
  const struct evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
  const char* path = evhttp_uri_get_path(uri);
  const char* query = evhttp_uri_get_query(uri);
  std::string name = path && path[0] == '/' ? path + 1 : "";
  if (name.compare(0, 5, "_sim/") == 0) {
    onControl(req, name.substr(5), query);
    return;
  }
  std::string raw;
  if (query && strncmp(query, "params=", 7) == 0) raw = query + 7;
  onApi(req, name, raw);
}

// Reads the  name = "value"  lines of config.lua. False when a placeholder
// is left in the file or it cannot be read.
bool readConfig(const std::string& path, std::map<std::string, std::string>& values) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "evostreamms: cannot read %s\n", path.c_str());
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  std::smatch placeholder;
  if (std::regex_search(content, placeholder, std::regex("__[A-Z]+__"))) {
    fprintf(stderr, "evostreamms: placeholder %s left in %s\n", placeholder.str().c_str(), path.c_str());
    return false;
  }
  std::regex pair("^\\s*([A-Za-z]+)\\s*=\\s*\"([^\"]*)\"\\s*,?\\s*$");
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, pair)) values[m[1]] = m[2];
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: evostreamms <config.lua>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> config;
  if (!readConfig(argv[1], config)) return 2;
  if (config["simStart"] == "exit") {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::ofstream(config["logDir"] + "/exited") << now.tv_sec << " " << now.tv_nsec << "\n";
    return 1;
  }

  Server instance;
  server = &instance;
  if (!config["simBuild"].empty()) instance.build = config["simBuild"];
  if (!config["logDir"].empty()) instance.logPath = config["logDir"] + "/evostream.log";
  if (!config["configDir"].empty()) instance.setupPath = config["configDir"] + "/pushPullSetup.xml";
  instance.state.setOnChange(writeSetup);
  writeSetup(instance.state);
  logLine(std::string("started with ") + argv[1]);

  int delayMs = atoi(config["simStartDelayMs"].c_str());
  if (delayMs > 0) usleep(static_cast<useconds_t>(delayMs) * 1000);

  struct event_base* base = event_base_new();
  struct evhttp* http = evhttp_new(base);
  if (!base || !http || evhttp_bind_socket(http, "127.0.0.1", 7777) != 0) {
    fprintf(stderr, "evostreamms: cannot listen on 127.0.0.1:7777\n");
    return 1;
  }
  if (config["simStart"] == "hang") {
    for (;;) pause();  // listening, never answering
  }
  if (config["simMedia"] == "ffmpeg") {
    instance.media.reset(new simems::MediaEngine(base));
    instance.state.setCounter([](int32_t id, int64_t& audio, int64_t& video) {
      return server->media->counts(id, audio, video);
    });
  }
  evhttp_set_gencb(http, onRequest, nullptr);
  logLine("listening on 127.0.0.1:7777");
  event_base_dispatch(base);
  instance.media.reset();
  evhttp_free(http);
  event_base_free(base);
  json_decref(instance.calls);
  return 0;
}
