#pragma once
// Whole-file reads and atomic replacement of files that matter.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmel {

// Reads the whole file; the error is the system's message naming the path.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, flushes it and renames it over `path`, so a
// reader sees either the old or the new content, never a mix.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Writes `data` to `path`, failing if `path` already exists (never replaces another file).
Status write_new_file(const std::filesystem::path& path, std::string_view data);

// Appends `data` to `path`, creating it when missing.
Status append_file(const std::filesystem::path& path, std::string_view data);

// The path as UTF-8 text with `/` separators.
std::string path_text(const std::filesystem::path& path);

}  // namespace murmel
