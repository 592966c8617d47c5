// Arbitrary bytes through room_slug and safe_export_file_name. Traps when a slug or a file name
// lacks the shape that the archive and the inbox rely on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/export_parser.h"
#include "archive/ingest.h"
#include "common/text.h"
#include "platform/hash.h"

namespace {

using namespace murmel;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

void check_slug(const std::string& title) {
  const std::string slug = room_slug(title);
  require(is_valid_utf8(slug));
  require(slug.size() > 10);
  const std::string_view hash = std::string_view(slug).substr(slug.size() - 8);
  for (char c : hash) require(is_lower_hex(c));
  require(hash == platform::sha1_hex(title).substr(0, 8));
  require(std::string_view(slug).substr(slug.size() - 10, 2) == "__");

  const std::string_view core = std::string_view(slug).substr(0, slug.size() - 10);
  require(!core.empty() && count_chars(core) <= 40);
  require(core.front() != '_');
  require(core.find("__") == std::string_view::npos);
  // `_` is stripped before the cut to 40 characters, so only a cut core may end in one.
  require(core.back() != '_' || count_chars(core) == 40);
  std::size_t pos = 0;
  while (pos < core.size()) {
    char32_t cp = next_code_point(core, pos);
    require(cp == U'-' || cp == U'_' || (cp != U'\uFFFD' && is_unicode_alnum(cp)));
  }
  require(room_slug(title) == slug);
}

void check_file_name(const std::string& name) {
  const std::string safe = safe_export_file_name(name);
  require(is_valid_utf8(safe));
  require(ends_with_ascii_ci(safe, ".txt"));
  require(count_chars(safe) <= 120);
  require(trim_unicode(safe) == safe);
  std::size_t pos = 0;
  while (pos < safe.size()) {
    char32_t cp = next_code_point(safe, pos);
    require(cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F));
    require(std::u32string_view(U"\\/:*?\"<>|").find(cp) == std::u32string_view::npos);
  }
  // Never a dot-file, which the inbox would not take: the stem holds more than dots.
  require(std::string_view(safe).substr(0, safe.size() - 4).find_first_not_of('.') !=
          std::string_view::npos);
  // A safe name is its own safe name.
  require(safe_export_file_name(safe) == safe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check_slug(bytes);
  check_file_name(bytes);
  return 0;
}
