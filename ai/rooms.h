#pragma once
// The rooms the user chose for AI work: only their messages are ever sent to a model.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace murmel {

struct SelectedRoom {
  std::int64_t id = 0;
  std::string slug;
  std::string title;
};

enum class ArchiveAccess { kOpenOrCreate, kReadOnly };

// The rooms named by the text elements of `settings`' "rooms" array (slugs), in that order, each
// once, keeping only those the archive holds. Opens the archive for the lookup: creating it, or
// read-only for callers that must not write (a missing archive then holds none of the rooms).
// Errors: nothing chosen, nothing found, or the archive's own error text.
Result<std::vector<SelectedRoom>> selected_room_ids(
    const std::filesystem::path& data_folder, const Json& settings,
    ArchiveAccess access = ArchiveAccess::kOpenOrCreate);

// The ids alone, for the queries that filter by room.
std::vector<std::int64_t> room_id_list(const std::vector<SelectedRoom>& rooms);

}  // namespace murmel
