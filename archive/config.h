#pragma once
// `config.json` in the data folder: three boolean settings, re-read on every use.

#include <filesystem>
#include <string>

#include "common/json.h"

namespace murmel {

struct Settings {
  bool launch_kakao_on_start = true;
  bool embed_kakao = true;
  bool notify_feed = true;
};

// The file's object; {} when missing, unreadable, not JSON or not an object. Never fails.
Json load_config(const std::filesystem::path& data_folder);

// A key reads false only when its value is the JSON literal false.
Settings read_settings(const std::filesystem::path& data_folder);

// Sets `key` to `value`, keeping every other key in its order (a new key goes last), and rewrites
// the file pretty-printed and atomically. A write error is ignored. Returns the settings read back.
Settings set_config_flag(const std::filesystem::path& data_folder, const std::string& key,
                         bool value);

}  // namespace murmel
