/*
 * Reads and writes config.json in the data folder. Nothing is cached: each read parses the file
 * anew, and a flag change rewrites the file and then reads it back.
 */
#include "archive/config.h"

#include "platform/file.h"

namespace murmel {
namespace {

std::filesystem::path config_path(const std::filesystem::path& data_folder) {
  return data_folder / "config.json";
}

bool flag(const Json& config, const char* key) {
  auto it = config.find(key);
  // A missing key, or any value other than the boolean false (the string "false" or 0, say),
  // yields true.
  return it == config.end() || !(it->is_boolean() && !it->get<bool>());
}

}  // namespace

Json load_config(const std::filesystem::path& data_folder) {
  return platform::read_json_object_file(config_path(data_folder));
}

Settings read_settings(const std::filesystem::path& data_folder) {
  Json config = load_config(data_folder);
  return Settings{flag(config, "launch_kakao_on_start"), flag(config, "embed_kakao"),
                  flag(config, "notify_feed")};
}

Settings set_config_flag(const std::filesystem::path& data_folder, const std::string& key,
                         bool value) {
  Json config = load_config(data_folder);
  config[key] = value;
  (void)platform::write_file_atomic(config_path(data_folder), dump_pretty(config));
  // Reading back means a failed write returns the settings still on disk.
  return read_settings(data_folder);
}

}  // namespace murmel
