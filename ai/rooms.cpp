/*
 * Turns the room slugs saved in the AI settings into rooms the archive actually holds.
 * `chosen_slugs` reads the settings, and `selected_room_ids` opens the archive, resolves each slug
 * in the stored order and drops unknown rooms and repeats. `room_id_list` then reduces the result
 * to plain ids. An empty choice and an empty result are both errors, so a successful call always
 * returns at least one room.
 */
#include "ai/rooms.h"

#include <algorithm>

#include "archive/database.h"
#include "archive/rooms.h"

namespace murmel {

namespace {

// Settings that are not an object, a missing or non-array "rooms", and non-text elements all
// contribute nothing, so a malformed setting reads the same as no choice at all.
std::vector<std::string> chosen_slugs(const Json& settings) {
  std::vector<std::string> slugs;
  if (settings.is_object()) {
    auto stored = settings.find("rooms");
    if (stored != settings.end() && stored->is_array()) {
      for (const auto& slug : *stored) {
        if (slug.is_string()) slugs.push_back(slug.get<std::string>());
      }
    }
  }
  return slugs;
}

constexpr std::string_view kNothingChosen =
    "분석할 대화방을 먼저 고르세요. 고른 방의 대화만 AI로 보냅니다.";
constexpr std::string_view kNoneFound = "고른 대화방을 찾지 못했습니다. 방을 다시 고르세요.";

}  // namespace

Result<std::vector<SelectedRoom>> selected_room_ids(const std::filesystem::path& data_folder,
                                                    const Json& settings, ArchiveAccess access) {
  const std::vector<std::string> slugs = chosen_slugs(settings);
  if (slugs.empty()) return error(std::string(kNothingChosen));
  std::error_code ec;
  // A read-only caller with no archive file gets the nothing-found message before any open is
  // tried; `ec` keeps `exists` from throwing, and an error there also counts as missing.
  if (access == ArchiveAccess::kReadOnly && !std::filesystem::exists(archive_path(data_folder), ec))
    return error(std::string(kNoneFound));
  MURMEL_ASSIGN_OR_RETURN(auto connection, access == ArchiveAccess::kReadOnly
                                               ? open_archive_readonly(data_folder)
                                               : open_archive(data_folder));
  std::vector<SelectedRoom> rooms;
  for (const auto& slug : slugs) {
    // Chosen rooms are stored by slug, which a room keeps for ever.
    MURMEL_ASSIGN_OR_RETURN(const auto found, resolve_room(connection, slug, RoomKeyReach::kSlug));
    // A slug the archive does not resolve is skipped quietly; only an empty result overall is
    // reported as an error.
    if (!found) continue;
    // The stored list keeps duplicates; a room chosen twice must not be read, sent and paid for
    // twice.
    if (std::ranges::any_of(rooms,
                            [&](const SelectedRoom& room) { return room.id == found->id; })) {
      continue;
    }
    rooms.push_back(SelectedRoom{found->id, found->slug, found->title});
  }
  // Reached when every slug was unknown, for example when the chosen rooms are no longer in the
  // archive.
  if (rooms.empty()) return error(std::string(kNoneFound));
  return rooms;
}

std::vector<std::int64_t> room_id_list(const std::vector<SelectedRoom>& rooms) {
  std::vector<std::int64_t> ids;
  ids.reserve(rooms.size());
  for (const auto& room : rooms) ids.push_back(room.id);
  return ids;
}

}  // namespace murmel
