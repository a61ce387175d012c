#pragma once
// The backend's own statements on the app database, beside its schema
// (schema/versions.sql): the facts other doors than the page change. Each is
// prepared against the newest schema by tests/core/app_schema_test.cpp, so a
// version that changes a table the backend writes fails there first.
// Placeholders "$1", "$2"... are bound in order (SqlStatement, app_database.h).

#include <array>

namespace vt::statements {

// $1: the bot's id.
inline constexpr const char* kSaveBotStopped = "UPDATE bots SET status = 'stopped', updated_at = datetime('now') WHERE id = $1";

inline constexpr const char* kSaveAnyoneGroup =
    "INSERT INTO sender_groups (id, name, is_builtin) VALUES ('anyone', 'Anyone', 1) ON CONFLICT(id) DO UPDATE SET "
    "name = 'Anyone', is_builtin = 1, updated_at = datetime('now')";
// $1: the group's id, $2: its name.
inline constexpr const char* kSaveGroup =
    "INSERT INTO sender_groups (id, name, is_builtin) VALUES ($1, $2, 0) ON CONFLICT(id) DO UPDATE SET "
    "name = excluded.name, is_builtin = 0, updated_at = datetime('now')";
// $1: the group's id, $2: its members' identities as a JSON list. Members who stay keep their labels.
inline constexpr const char* kDropGoneMembers =
    "DELETE FROM sender_group_members WHERE group_id = $1 AND sender_identity NOT IN (SELECT value FROM json_each($2))";
inline constexpr const char* kAddMembers =
    "INSERT OR IGNORE INTO sender_group_members (group_id, sender_identity) SELECT $1, value FROM json_each($2)";
// $1: the ids of the groups that stay, as a JSON list.
inline constexpr const char* kDropGoneGroups =
    "DELETE FROM sender_groups WHERE is_builtin = 0 AND id NOT IN (SELECT value FROM json_each($1))";

inline constexpr std::array kAll = {kSaveBotStopped, kSaveAnyoneGroup, kSaveGroup, kDropGoneMembers, kAddMembers, kDropGoneGroups};

}  // namespace vt::statements
