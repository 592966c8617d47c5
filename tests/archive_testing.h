#pragma once
// Test support for tests over an archive: exports written and ingested in one call. Linked into
// the test executables of the modules above archive/ (murmel_testing_archive).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace murmel::testing {

// Writes `text` as a new export file in `data_folder` and ingests it directly (not through the
// inbox). A failed ingest fails the calling test; the ingest document is returned.
Json ingest_text(const std::filesystem::path& data_folder, const std::string& text);

// An export of the room `title` whose `lines` each read "YYYY년 M월 D일 오후 H:MM, who : what",
// ingested like ingest_text.
Json ingest_room(const std::filesystem::path& data_folder, const std::string& title,
                 const std::vector<std::string>& lines);

// Writes each of `files` (UTF-8 file name, text) into `data_folder`/inbox and runs one inbox pass
// that takes them at once (no settle time); returns the pass document.
Json inbox_pass_with(const std::filesystem::path& data_folder,
                     const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace murmel::testing
