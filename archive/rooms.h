#pragma once
// Finding rooms by the names people and agents give them. Every module that takes a room key from
// outside resolves it here, so a key means the same room everywhere it is accepted.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/sqlite.h"
#include "common/result.h"

namespace murmel {

class ArchiveReader;

struct RoomRef {
  std::int64_t id = 0;
  std::string slug;
  std::string title;
};

// How far a key may reach beyond the slug. Stored choices hold slugs, which never change; an
// agent's filter may name a room by its exact title too; a person asking for a page may give any
// part of a title that only one room has.
enum class RoomKeyReach {
  kSlug,             // the exact slug only
  kSlugOrTitle,      // the exact slug, else the exact title (the oldest room wins)
  kSlugTitleOrPart,  // as kSlugOrTitle, else a part of exactly one title (Unicode case ignored)
};

// The room a key names by the rules of `reach`; nullopt for an unknown or ambiguous key.
Result<std::optional<RoomRef>> resolve_room(db::Connection& connection, const std::string& room_key,
                                            RoomKeyReach reach = RoomKeyReach::kSlugTitleOrPart);
// The same through a kept reader's statements.
Result<std::optional<RoomRef>> resolve_room(ArchiveReader& reader, const std::string& room_key,
                                            RoomKeyReach reach = RoomKeyReach::kSlugTitleOrPart);

// Every room whose slug or title is exactly `room_key`, in id order: a filter that keeps all
// rooms of a shared title.
Result<std::vector<RoomRef>> rooms_named(db::Connection& connection, const std::string& room_key);
Result<std::vector<RoomRef>> rooms_named(ArchiveReader& reader, const std::string& room_key);

// Every room, in id order.
Result<std::vector<RoomRef>> all_rooms(db::Connection& connection);
Result<std::vector<RoomRef>> all_rooms(ArchiveReader& reader);

// The slugs of the rooms with these ids (unknown ids name none).
Result<std::set<std::string>> room_slugs(db::Connection& connection,
                                         const std::vector<std::int64_t>& room_ids);

}  // namespace murmel
