// Reading the media server's replies: from the body of an HTTP 200 answer to
// the command's result, with no transfer involved.
//
// The client hands every reply body to checkEvoReply (or, for "version", to
// readEvoVersionReply) and the checked root to the reader of its command.
// The body is whatever the server sent, so every member may be missing or
// of another type: each reader refuses such a reply with a logged line and
// -1, never trusts a type it has not checked. Kept apart from the requests
// so the fuzz target reaches the same code the client runs.
#ifndef QRVN_NVR_EVOSTREAM_REPLY_H
#define QRVN_NVR_EVOSTREAM_REPLY_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "nvr/media/evostream_api.h"
#include "nvr/runtime/auto_json.h"

// The reply of command to the request that sent paramText: trailing CR and
// LF dropped, parsed as JSON, "status" a string that is "SUCCESS". With
// verbose the "[EVO] request=" line is logged (parameter text and reply
// masked). On success root holds the reply's root. 0, or -1 logged
// ("Failed to parse EvoStream JSON response", "Evostream::<command>
// failure: <masked status>").
int checkEvoReply(const std::string& command, const std::string& paramText, const char* body, size_t size,
                  bool verbose, std::shared_ptr<AutoJson>& root);

// The "version" reply: its checks and "data" with the strings
// "releaseNumber" and "buildNumber" (read as a leading decimal integer, 0
// when it has none). 0, or -1 logged ("Evostream response invalid",
// "Evostream error, status=<status>").
int readEvoVersionReply(const char* body, size_t size, std::string& releaseNumber, int& buildNumber);

// "data"."configId" of a checked reply ("pullStream", "record"). 0, or -1
// logged.
int readEvoConfigId(const json_t* root, int32_t& configId);

// The one id of "data"."configIds" ("createHlsStream"). 0, or -1 logged.
int readEvoHlsConfigId(const json_t* root, int32_t& configId);

// "data"."pull", "push", "record" and "hls" of "listPullPushConfig" into
// maps (local stream name -> config id; a null map is skipped, the others
// only added to). 0, or -1 logged; the entries before a malformed element
// stay.
int readEvoPullPushConfig(const json_t* root, std::map<std::string, int32_t>* const maps[4]);

// The pulled streams (elements with "pullSettings") of "listStreams" into
// stats, keyed by name. A null or missing "data" is no stream. 0, or -1
// logged (a name listed twice: "Stream with name <name> is already
// listed").
int readEvoStreams(const json_t* root, std::map<std::string, EvoStreamStat>& stats);

#endif  // QRVN_NVR_EVOSTREAM_REPLY_H
