#include "nvr/camconfig/camera_config_debug.h"

#include "nvr/runtime/common.h"

std::string entryValueText(const std::shared_ptr<ConfigFileEntryContainerBase>& entry) {
  return configValueText(entry->value);
}

void dumpNameMap(const std::map<std::string, std::string>& names) {
  for (const auto& item : names) LOG_INFO("*** " << item.first << " -> " << item.second);
}

void dumpEntryMap(const ConfigEntryMap& entries) {
  for (const auto& item : entries) LOG_INFO("*** " << item.first << " -> " << entryValueText(item.second));
}

void logNameMap(const std::map<std::string, std::string>& names) { dumpNameMap(names); }
void logEntryMap(const ConfigEntryMap& entries) { dumpEntryMap(entries); }
void logStringLength(const std::string& text) { LOG_INFO(text.size()); }
void logString(const std::string& text) { LOG_INFO(text); }
std::string copyString(const std::string& text) { return text; }
