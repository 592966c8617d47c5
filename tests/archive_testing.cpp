/*
 * Helpers that write export text into a data folder and ingest it, either directly through
 * ingest_export or by placing files in the inbox and running one inbox pass. A failed direct
 * ingest marks the calling test as failed, and the helper still returns so the test can go on.
 */
#include "tests/archive_testing.h"

#include <gtest/gtest.h>

#include <atomic>

#include "archive/inbox.h"
#include "archive/ingest.h"
#include "common/text.h"
#include "tests/testing.h"

namespace murmel::testing {

Json ingest_text(const std::filesystem::path& data_folder, const std::string& text) {
  // The counter is shared by every call in the process and is atomic, so each export gets a file
  // name of its own (export0.txt, export1.txt, and so on), even across threads.
  static std::atomic<int> serial{0};
  const auto path = data_folder / ("export" + std::to_string(serial++) + ".txt");
  write_text(path, text);
  auto result = ingest_export(data_folder, path, std::nullopt);
  EXPECT_TRUE(result) << result.error();
  // On failure the test is already marked failed, so an empty Json is returned instead of a value.
  return result ? std::move(*result) : Json();
}

Json ingest_room(const std::filesystem::path& data_folder, const std::string& title,
                 const std::vector<std::string>& lines) {
  // The title comes first, then one blank line, then each line ending in a newline.
  std::string text = title + "\n\n";
  for (const auto& line : lines) text += line + "\n";
  return ingest_text(data_folder, text);
}

Json inbox_pass_with(const std::filesystem::path& data_folder,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, text] : files) {
    write_text(data_folder / "inbox" / path_from_text(name), text);
  }
  return run_inbox_pass(data_folder, {.settle = {}});
}

}  // namespace murmel::testing
