// Debug helpers of the camera configuration translator: information lines
// that show maps of names and entries while tracing a configuration update
// by hand. Nothing in the daemon calls them.
#ifndef QRVN_NVR_CAMERA_CONFIG_DEBUG_H
#define QRVN_NVR_CAMERA_CONFIG_DEBUG_H

#include <map>
#include <memory>
#include <string>

#include "nvr/camconfig/camera_config_entries.h"

typedef std::map<std::string, std::shared_ptr<ConfigFileEntryContainerBase>> ConfigEntryMap;

// configValueText() of the entry's value.
std::string entryValueText(const std::shared_ptr<ConfigFileEntryContainerBase>& entry);
// One line "*** <key> -> <value>" per pair, in key order.
void dumpNameMap(const std::map<std::string, std::string>& names);
// The same lines with entryValueText() as the value.
void dumpEntryMap(const ConfigEntryMap& entries);
void logNameMap(const std::map<std::string, std::string>& names);
void logEntryMap(const ConfigEntryMap& entries);
// One line holding the text's length in decimal.
void logStringLength(const std::string& text);
// One line holding the text.
void logString(const std::string& text);
std::string copyString(const std::string& text);

#endif  // QRVN_NVR_CAMERA_CONFIG_DEBUG_H
