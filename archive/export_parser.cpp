#include "archive/export_parser.h"

#include <re2/re2.h>

#include <cstdio>
#include <limits>

#include "common/text.h"

namespace murmel {
namespace {

// The four layouts. Group names are looked up once, when the patterns are compiled.
struct Layout {
  explicit Layout(const char* pattern) : re(pattern) {
    const auto& names = re.NamedCapturingGroups();
    auto index = [&](const char* name) {
      auto it = names.find(name);
      return it == names.end() ? -1 : it->second;
    };
    y = index("y"), m = index("m"), d = index("d"), ampm = index("ampm"), h = index("h"),
    min = index("min"), sender = index("sender"), body = index("body");
    groups = re.NumberOfCapturingGroups() + 1;
  }
  RE2 re;
  int y, m, d, ampm, h, min, sender, body, groups;
};

struct Layouts {
  Layout dated{
      R"(^(?P<y>\d{4})년\s*(?P<m>\d{1,2})월\s*(?P<d>\d{1,2})일\s+(?P<ampm>오전|오후)\s*(?P<h>\d{1,2}):(?P<min>\d{2}),\s*(?P<sender>.+?)\s*:\s*(?P<body>.*)$)"};
  Layout dotted{
      R"(^(?P<y>\d{4})\.\s*(?P<m>\d{1,2})\.\s*(?P<d>\d{1,2})\.\s+(?P<ampm>오전|오후)\s*(?P<h>\d{1,2}):(?P<min>\d{2}),\s*(?P<sender>.+?)\s*:\s*(?P<body>.*)$)"};
  Layout header{R"(^-+?\s*(?P<y>\d{4})년\s*(?P<m>\d{1,2})월\s*(?P<d>\d{1,2})일)"};
  Layout bracket{
      R"(^\[(?P<sender>[^\]]+)\]\s*\[(?P<ampm>오전|오후)\s*(?P<h>\d{1,2}):(?P<min>\d{2})\]\s*(?P<body>.*)$)"};
};

// Compiled once per process on first use; RE2 objects are safe to share between threads.
const Layouts& layouts() {
  static const Layouts instance;
  return instance;
}

constexpr int kMaxGroups = 10;

struct Match {
  re2::StringPiece groups[kMaxGroups];
  std::string_view get(int index) const {
    return index < 0 ? std::string_view() : std::string_view(groups[index].data(), groups[index].size());
  }
};

bool match(const Layout& layout, std::string_view line, Match& out) {
  return layout.re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                         RE2::ANCHOR_START, out.groups, layout.groups);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Every pattern is anchored at the start of the line, so its first characters decide which
// patterns can match at all; this spares the regex engine almost every line.
bool may_be_dated(std::string_view line) {
  return line.size() > 7 && is_ascii_digit(line[0]) && is_ascii_digit(line[1]) &&
         is_ascii_digit(line[2]) && is_ascii_digit(line[3]) && line.substr(4, 3) == "년";
}
bool may_be_dotted(std::string_view line) {
  return line.size() > 5 && is_ascii_digit(line[0]) && is_ascii_digit(line[1]) &&
         is_ascii_digit(line[2]) && is_ascii_digit(line[3]) && line[4] == '.';
}

template <typename T>
bool parse_decimal(std::string_view digits, T& out) {
  if (digits.empty()) return false;
  unsigned long long value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFull) return false;
  }
  if (value > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(value);
  return true;
}

std::uint32_t days_in_month(std::int32_t year, std::uint32_t month) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: {
      bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      return leap ? 29 : 28;
    }
    default: return 31;
  }
}

std::optional<MessageTime> make_time(std::string_view y, std::string_view m, std::string_view d,
                                     std::string_view ampm, std::string_view h,
                                     std::string_view min) {
  MessageTime t;
  if (!parse_decimal(y, t.year) || !parse_decimal(m, t.month) || !parse_decimal(d, t.day) ||
      !parse_decimal(h, t.hour) || !parse_decimal(min, t.minute)) {
    return std::nullopt;
  }
  if (ampm == "오후" && t.hour != 12) t.hour += 12;
  if (ampm == "오전" && t.hour == 12) t.hour = 0;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59) {
    return std::nullopt;
  }
  return t;
}

// Calls `on_line` for each line of decoded text, separators removed. Text after the last
// separator is a line only when not empty.
template <typename F>
void for_each_line(std::string_view text, F&& on_line) {
  std::size_t start = 0, i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t separator = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      separator = 1;
    } else if (c == '\r') {
      separator = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      separator = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      separator = 3;
    }
    if (separator == 0) {
      ++i;
      continue;
    }
    on_line(text.substr(start, i - start));
    i += separator;
    start = i;
  }
  if (start < n) on_line(text.substr(start));
}

std::string_view trim_line(std::string_view line) {
  // Most lines have no surrounding space; ASCII checks spare the Unicode lookups.
  if (line.empty()) return line;
  auto first = static_cast<unsigned char>(line.front());
  auto last = static_cast<unsigned char>(line.back());
  bool plain_start = first > 0x20 && first < 0x80;
  bool plain_end = last > 0x20 && last < 0x80;
  if (plain_start && plain_end) return line;
  return trim_unicode(line);
}

// The sender without surrounding white space; one made of white space only stays as written, so
// that every message has a sender.
std::string_view sender_of(std::string_view group) {
  std::string_view trimmed = trim_unicode(group);
  return trimmed.empty() ? group : trimmed;
}

}  // namespace

bool is_dated_message_line(std::string_view line) {
  Match m;
  const auto& l = layouts();
  return (may_be_dated(line) && match(l.dated, line, m)) ||
         (may_be_dotted(line) && match(l.dotted, line, m));
}

ParsedExport parse_export(std::string bytes, const std::optional<std::string>& title_hint) {
  const Layouts& l = layouts();
  ParsedExport out;
  std::string_view body_bytes = strip_bom(bytes);
  if (is_valid_utf8(body_bytes)) {
    std::size_t bom = bytes.size() - body_bytes.size();
    out.text = std::make_unique<const std::string>(std::move(bytes));
    body_bytes = std::string_view(*out.text).substr(bom);
  } else {
    out.text = std::make_unique<const std::string>(decode_utf8_lossy(body_bytes));
    body_bytes = *out.text;
  }
  std::string_view text = body_bytes;

  struct CurrentDate {
    std::string_view y, m, d;
  };
  std::optional<CurrentDate> current_date;
  // The header's digit strings point into `text`, which outlives the loop.
  bool first_line = true;
  std::string parsed_title;
  Match g;

  for_each_line(text, [&](std::string_view raw) {
    std::string_view line = trim_line(raw);
    if (first_line) {
      first_line = false;
      parsed_title = (line.empty() || is_dated_message_line(line))
                         ? title_hint.value_or(std::string())
                         : std::string(line);
      if (line == parsed_title) return;
    }
    if (line.empty()) return;
    unsigned char c = static_cast<unsigned char>(line.front());
    if (c == '-' && match(l.header, line, g)) {
      current_date = CurrentDate{g.get(l.header.y), g.get(l.header.m), g.get(l.header.d)};
      return;
    }
    if (is_ascii_digit(static_cast<char>(c))) {
      const Layout* layout = may_be_dated(line)    ? &l.dated
                             : may_be_dotted(line) ? &l.dotted
                                                   : nullptr;
      if (layout && match(*layout, line, g)) {
        out.messages.push_back(ParsedMessage{
            sender_of(g.get(layout->sender)), g.get(layout->body),
            make_time(g.get(layout->y), g.get(layout->m), g.get(layout->d),
                      g.get(layout->ampm), g.get(layout->h), g.get(layout->min))});
        return;
      }
    }
    if (c == '[' && match(l.bracket, line, g)) {
      if (!current_date) {
        ++out.skipped_lines;
        return;
      }
      out.messages.push_back(ParsedMessage{
          sender_of(g.get(l.bracket.sender)), g.get(l.bracket.body),
          make_time(current_date->y, current_date->m, current_date->d, g.get(l.bracket.ampm),
                    g.get(l.bracket.h), g.get(l.bracket.min))});
      return;
    }
    ++out.skipped_lines;
  });

  if (title_hint) {
    out.title = *title_hint;
  } else {
    out.title = parsed_title.empty() ? "unknown" : parsed_title;
  }
  return out;
}

std::string safe_export_file_name(std::string_view name) {
  // The last path component, with either separator: names come from other systems' uploads.
  while (!name.empty()) {
    auto cut = name.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == ".") {
      name = cut == std::string_view::npos ? std::string_view() : name.substr(0, cut);
      continue;
    }
    name = last == ".." ? std::string_view() : last;
    break;
  }
  std::string decoded = decode_utf8_lossy(name);
  std::string safe;
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    char32_t cp = next_code_point(decoded, pos);
    bool refused = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) ||
                   std::u32string_view(U"\\/:*?\"<>|").find(cp) != std::u32string_view::npos;
    if (refused) {
      safe += '_';
    } else {
      append_code_point(safe, cp);
    }
  }
  std::string result(trim_unicode(safe));
  if (result.empty()) result = "chat.txt";
  std::string_view suffix = ".txt";
  std::string_view stem = result;
  if (ends_with_ascii_ci(result, ".txt")) {
    suffix = std::string_view(result).substr(result.size() - 4);
    stem = std::string_view(result).substr(0, result.size() - 4);
  }
  constexpr std::size_t kMaxChars = 120;
  // Cut the stem, not the extension: a name without `.txt` would never be taken from the inbox.
  return std::string(take_chars(stem, kMaxChars - 4)) + std::string(suffix);
}

std::string format_message_time(const MessageTime& t) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return buffer;
}

}  // namespace murmel
