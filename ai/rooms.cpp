#include "ai/rooms.h"

#include <algorithm>

#include "archive/database.h"

namespace murmel {

Result<std::vector<SelectedRoom>> selected_room_ids(const std::filesystem::path& data_folder,
                                                    const Json& settings) {
  std::vector<std::string> slugs;
  if (settings.is_object()) {
    auto stored = settings.find("rooms");
    if (stored != settings.end() && stored->is_array()) {
      for (const auto& slug : *stored) {
        if (slug.is_string()) slugs.push_back(slug.get<std::string>());
      }
    }
  }
  if (slugs.empty()) return error("분석할 대화방을 먼저 고르세요. 고른 방의 대화만 AI로 보냅니다.");

  MURMEL_ASSIGN_OR_RETURN(auto connection, open_archive(data_folder));
  MURMEL_ASSIGN_OR_RETURN(auto lookup, connection.prepare("SELECT id FROM rooms WHERE slug = ?"));
  std::vector<SelectedRoom> rooms;
  for (const auto& slug : slugs) {
    lookup.reset();
    lookup.bind(1, slug);
    MURMEL_ASSIGN_OR_RETURN(bool found, lookup.step());
    if (!found) continue;
    const std::int64_t id = lookup.column_int(0);
    // The stored list keeps duplicates; a room chosen twice must not be read, sent and paid for
    // twice.
    if (std::ranges::any_of(rooms, [&](const SelectedRoom& room) { return room.id == id; })) {
      continue;
    }
    rooms.push_back(SelectedRoom{id, slug});
  }
  if (rooms.empty()) return error("고른 대화방을 찾지 못했습니다. 방을 다시 고르세요.");
  return rooms;
}

std::vector<std::int64_t> room_id_list(const std::vector<SelectedRoom>& rooms) {
  std::vector<std::int64_t> ids;
  ids.reserve(rooms.size());
  for (const auto& room : rooms) ids.push_back(room.id);
  return ids;
}

}  // namespace murmel
