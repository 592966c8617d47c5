// Arbitrary bytes through the toast reader. Traps when the reference decoding or parse_toast breaks
// what the archive relies on (valid UTF-8, trimmed non-empty texts, the 500-character preview), or
// when a toast built from escaped texts does not read back as those texts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "desktop/notification_capture.h"

namespace {

using namespace murmel;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_app_name(std::string_view text) {
  return std::find(kAppNameTexts.begin(), kAppNameTexts.end(), text) != kAppNameTexts.end();
}

bool is_trimmed(std::string_view text) {
  return trim_unicode(text).size() == text.size();
}

void check_decoding(const std::string& text) {
  const std::string decoded = decode_xml_references(text);
  require(is_valid_utf8(decoded));
  require(decoded.size() <= text.size());
  if (text.find('&') == std::string::npos) require(decoded == text);
}

void check_toast(std::string_view payload) {
  const std::optional<ToastText> toast = parse_toast(payload);
  require(parse_toast(payload) == toast);
  if (!toast) return;
  require(!toast->preview.empty() && is_valid_utf8(toast->preview));
  require(count_chars(toast->preview) <= kToastPreviewChars);
  // The first text is trimmed; the end is too unless the cut fell inside the text.
  require(trim_unicode(toast->preview).data() == toast->preview.data());
  require(count_chars(toast->preview) == kToastPreviewChars || is_trimmed(toast->preview));
  if (toast->sender) {
    require(!toast->sender->empty() && is_valid_utf8(*toast->sender) && is_trimmed(*toast->sender));
  }
  if (toast->room) {
    require(!toast->room->empty() && is_valid_utf8(*toast->room) && is_trimmed(*toast->room));
    require(!is_app_name(*toast->room));
  }
}

// Escapes `text` (valid UTF-8) so that decode_xml_references gives it back: markup characters as
// named references and, where `numeric` says so, every other non-ASCII character as a decimal or
// hexadecimal reference.
std::string escape(const std::string& text, unsigned numeric) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'&':
        out += "&amp;";
        continue;
      case U'<':
        out += "&lt;";
        continue;
      case U'>':
        out += "&gt;";
        continue;
      case U'"':
        out += "&quot;";
        continue;
      case U'\'':
        out += "&apos;";
        continue;
      default:
        break;
    }
    if (cp >= 0x80 && numeric != 0) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, numeric == 1 ? "&#%u;" : "&#x%X;",
                    static_cast<unsigned>(cp));
      out += buffer;
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

// Splits the input at 0x1F into an optional attribution (first part, when the control byte says
// so) and texts, builds a toast of their escaped forms and checks it reads back by the rules.
void check_round_trip(std::string_view bytes) {
  if (bytes.empty()) return;
  const unsigned control = static_cast<unsigned char>(bytes.front());
  bytes.remove_prefix(1);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = bytes.find('\x1F', start);
    parts.push_back(decode_utf8_lossy(bytes.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::optional<std::string> attribution;
  if ((control & 1) && parts.size() > 1) {
    attribution = parts.front();
    parts.erase(parts.begin());
  }

  std::string xml = "<toast><visual><binding template=\"ToastGeneric\">";
  for (const std::string& part : parts)
    xml += "<text>" + escape(part, (control >> 1) % 3) + "</text>";
  if (attribution) {
    xml +=
        "<text placement=\"attribution\">" + escape(*attribution, (control >> 3) % 3) + "</text>";
  }
  xml += "</binding></visual></toast>";

  // The same rules, written out plainly over the unescaped texts.
  std::vector<std::string> texts;
  for (const std::string& part : parts) {
    std::string_view trimmed = trim_unicode(part);
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  std::optional<std::string> room;
  if (attribution && !trim_unicode(*attribution).empty())
    room = std::string(trim_unicode(*attribution));
  if (texts.size() >= 2 && is_app_name(texts.front())) texts.erase(texts.begin());
  if (room && is_app_name(*room)) room.reset();
  std::optional<ToastText> expected;
  if (!texts.empty()) {
    expected.emplace();
    expected->room = room;
    std::string preview = texts.front();
    if (texts.size() >= 2) {
      expected->sender = texts.front();
      preview.clear();
      for (std::size_t i = 1; i < texts.size(); ++i) preview += (i > 1 ? "\n" : "") + texts[i];
    }
    expected->preview = std::string(take_chars(preview, kToastPreviewChars));
  }
  require(parse_toast(xml) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_decoding(decode_utf8_lossy(bytes));
  check_toast(bytes);
  check_round_trip(bytes);
  return 0;
}
