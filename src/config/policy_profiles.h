// Group-policy profiles: the JSON parsers of each section and the merges that lay parsed
// profiles (or a policy message) over the configuration's records.
//
// A profile text is a JSON array with one object per profile:
//   [{"ProfileId": 3, "Settings": {"AllowRestart": false, ...}}, ...]
// Every key of "Settings" is the name of a field of the section record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_settings.h"

typedef struct json_t json_t;

// Typed getters: each reads one member of a JSON object into a field and leaves the field as
// it was when the member is missing or holds an unusable value (another JSON type, null,
// a value out of range).
void GetJsonOptionalBool(const json_t* object, const char* key, std::optional<bool>& field);
void GetJsonBool(const json_t* object, const char* key, bool& field);
// Integers are cut to their low 32 bits, read as signed.
void GetJsonOptionalInt(const json_t* object, const char* key, std::optional<std::int32_t>& field);
void GetJsonInt(const json_t* object, const char* key, std::int32_t& field);
void GetJsonString(const json_t* object, const char* key, std::string& field);
// An integer from 1 to 65535.
void GetJsonOptionalPort(const json_t* object, const char* key, std::optional<std::uint16_t>& field);
// An integer whose low 32 bits, read as signed, are 0 or more.
void GetJsonMinutes(const json_t* object, const char* key, std::chrono::minutes& field);
void GetJsonOptionalMinutes(const json_t* object, const char* key, std::optional<std::chrono::minutes>& field);
// An integer from 0 (Low) to 3 (Critical).
void GetJsonOptionalPriority(const json_t* object, const char* key, std::optional<NotificationPriority>& field);
void GetJsonPriority(const json_t* object, const char* key, NotificationPriority& field);
// Any JSON number, truncated toward zero.
void GetJsonDecimalUnits(const json_t* object, const char* key, std::int64_t& field);

// Parsers. True when the text is a JSON array and every element is usable; an element without
// a "Settings" object (for services, without a "Services" array) makes the result false after
// the other elements were read.
// Fold parsers: every profile, in array order, writes its keys into the one record.
bool ParseGeneralSettings(const std::string& text, GeneralSettings& settings);
bool ParseDisplaySettings(const std::string& text, DisplaySettings& settings);
bool ParseSyslogSettings(const std::string& text, SyslogSettings& settings);
// List parsers: one record per usable profile is appended.
bool ParsePingSettings(const std::string& text, std::vector<PingSettings>& list);
bool ParseResourceNotificationSettings(const std::string& text, std::vector<ResourceNotificationSettings>& list);
bool ParseServiceNotificationSettings(const std::string& text, std::vector<ServiceNotificationSettings>& list);
bool ParseEventNotificationSettings(const std::string& text, std::vector<EventNotificationSettings>& list);
bool ParseStorageNotificationSettings(const std::string& text, std::vector<StorageNotificationSettings>& list);

// The target takes the source's ProfileId and every optional field the source sets.
void MergeGeneralSettings(GeneralSettings& target, const GeneralSettings& source);
void MergeDisplaySettings(DisplaySettings& target, const DisplaySettings& source);
// The whole source replaces the target when it sets EnableSyslog; otherwise nothing changes.
void MergeSyslogSettings(SyslogSettings& target, const SyslogSettings& source);

// The base record that stands beside the profile records in the settings in force: the
// configuration's values for every group that at least one profile leaves unset.
PingSettings MergePingSettings(const std::vector<PingSettings>& profiles, const PingSettings& configuration);
ResourceNotificationSettings MergeResourceNotificationSettings(const std::vector<ResourceNotificationSettings>& profiles,
                                                               const ResourceNotificationSettings& configuration);
EventNotificationSettings MergeEventNotificationSettings(const std::vector<EventNotificationSettings>& profiles,
                                                         const EventNotificationSettings& configuration);
