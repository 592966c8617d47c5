#include "archive/export_parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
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
    return index < 0 ? std::string_view()
                     : std::string_view(groups[index].data(), groups[index].size());
  }
};

bool match(const Layout& layout, std::string_view line, Match& out) {
  return layout.re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                         RE2::ANCHOR_START, out.groups, layout.groups);
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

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
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2: {
      bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      return leap ? 29 : 28;
    }
    default:
      return 31;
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

// Bytes that can begin a line separator: the ASCII ones, and the lead bytes of U+0085 (C2) and
// of U+2028/U+2029 (E2). A table lookup per byte keeps the scan over ordinary text short.
constexpr std::array<bool, 256> kSeparatorLead = [] {
  std::array<bool, 256> table{};
  for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) table[c] = true;
  return table;
}();

// The length of the line separator at `i`, 0 when there is none (CR LF counts as one).
std::size_t separator_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  switch (s[i]) {
    case 0xC2:
      return i + 1 < n && s[i + 1] == 0x85 ? 2 : 0;
    case 0xE2:
      return i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9) ? 3 : 0;
    case '\r':
      return i + 1 < n && s[i + 1] == '\n' ? 2 : 1;
    default:
      return kSeparatorLead[s[i]] ? 1 : 0;
  }
}

// Calls `on_line` for each line of decoded text, separators removed. Text after the last
// separator is a line only when not empty.
template <typename F>
void for_each_line(std::string_view text, F&& on_line) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t start = 0, i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!kSeparatorLead[s[i]]) {
      ++i;
      continue;
    }
    std::size_t separator = separator_at(text, i);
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

// Whether the (valid UTF-8, non-empty) text may begin or end with Unicode white space. Most
// lines, senders and bodies begin and end with a letter or ASCII punctuation; answering from the
// edge characters spares trim_unicode its property lookups. Unicode puts no white space above
// U+3000 (export_parser_test holds the linked ICU to that).
bool may_have_edge_space(std::string_view text) {
  auto plain = [](char32_t cp) { return (cp > 0x20 && cp < 0x7F) || cp > 0x3000; };
  std::size_t pos = 0;
  if (!plain(next_code_point(text, pos))) return true;
  std::size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  return !plain(next_code_point(text, last));
}

std::string_view trim_line(std::string_view line) {
  if (line.empty() || !may_have_edge_space(line)) return line;
  return trim_unicode(line);
}

// The sender without surrounding white space; one made of white space only stays as written, so
// that every message has a sender.
std::string_view sender_of(std::string_view group) {
  if (!group.empty() && !may_have_edge_space(group)) return group;
  std::string_view trimmed = trim_unicode(group);
  return trimmed.empty() ? group : trimmed;
}

// RE2's \s: ASCII white space without the vertical tab.
bool re2_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The date of the last header line, parsed once for all the bracket lines under it.
struct HeaderDate {
  bool valid = false;  // a real calendar date
  std::int32_t year = 0;
  std::uint32_t month = 0, day = 0;
};

HeaderDate header_date(std::string_view y, std::string_view m, std::string_view d) {
  HeaderDate date;
  // Noon exists on every day, so the date alone decides whether make_time succeeds.
  if (auto noon = make_time(y, m, d, "오후", "12", "00")) {
    date = HeaderDate{true, noon->year, noon->month, noon->day};
  }
  return date;
}

// The bracket line's time on `date`, as make_time would resolve it.
std::optional<MessageTime> bracket_time(const HeaderDate& date, const BracketLine& b) {
  if (!date.valid) return std::nullopt;
  std::uint32_t hour = 0, minute = 0;
  for (char c : b.hour) hour = hour * 10 + static_cast<std::uint32_t>(c - '0');
  for (char c : b.minute) minute = minute * 10 + static_cast<std::uint32_t>(c - '0');
  const bool pm = b.ampm == "오후";
  if (pm && hour != 12) hour += 12;
  if (!pm && hour == 12) hour = 0;
  if (hour > 23 || minute > 59) return std::nullopt;
  return MessageTime{date.year, date.month, date.day, hour, minute, 0};
}

// The title line's outcome: the title the file gives itself ("" when none) and whether its first
// line is the title line, which is then not read as a message.
struct TitleLine {
  std::string parsed_title;
  std::size_t lines_start = 0;  // where the lines after it begin
};

TitleLine read_title_line(std::string_view text, const std::optional<std::string>& title_hint) {
  TitleLine out;
  if (text.empty()) return out;
  std::size_t end = 0, separator = 0;
  while (end < text.size() && (separator = separator_at(text, end)) == 0) ++end;
  std::string_view line = trim_line(text.substr(0, end));
  out.parsed_title = (line.empty() || is_dated_message_line(line))
                         ? title_hint.value_or(std::string())
                         : std::string(line);
  if (line == out.parsed_title) out.lines_start = end + separator;
  return out;
}

// Reads the lines after the title line; `sink` receives each message. Returns the skipped lines.
template <typename Sink>
std::uint64_t scan_messages(std::string_view lines, Sink&& sink) {
  const Layouts& l = layouts();
  std::optional<HeaderDate> current_date;
  std::uint64_t skipped = 0;
  Match g;
  BracketLine b;
  for_each_line(lines, [&](std::string_view raw) {
    std::string_view line = trim_line(raw);
    if (line.empty()) return;
    unsigned char c = static_cast<unsigned char>(line.front());
    if (c == '-' && match(l.header, line, g)) {
      current_date = header_date(g.get(l.header.y), g.get(l.header.m), g.get(l.header.d));
      return;
    }
    if (is_ascii_digit(static_cast<char>(c))) {
      const Layout* layout = may_be_dated(line)    ? &l.dated
                             : may_be_dotted(line) ? &l.dotted
                                                   : nullptr;
      if (layout && match(*layout, line, g)) {
        sink(ParsedMessage{sender_of(g.get(layout->sender)), g.get(layout->body),
                           make_time(g.get(layout->y), g.get(layout->m), g.get(layout->d),
                                     g.get(layout->ampm), g.get(layout->h), g.get(layout->min))});
        return;
      }
    }
    if (c == '[' && match_bracket_line(line, b)) {
      if (!current_date) {
        ++skipped;
        return;
      }
      sink(ParsedMessage{sender_of(b.sender), b.body, bracket_time(*current_date, b)});
      return;
    }
    ++skipped;
  });
  return skipped;
}

}  // namespace

bool is_dated_message_line(std::string_view line) {
  Match m;
  const auto& l = layouts();
  return (may_be_dated(line) && match(l.dated, line, m)) ||
         (may_be_dotted(line) && match(l.dotted, line, m));
}

bool match_bracket_line(std::string_view line, BracketLine& out) {
  const std::size_t n = line.size();
  auto at = [&](std::size_t i, char c) { return i < n && line[i] == c; };
  auto digit = [&](std::size_t i) { return i < n && is_ascii_digit(line[i]); };
  auto skip_space = [&](std::size_t i) {
    while (i < n && re2_space(line[i])) ++i;
    return i;
  };
  // The sender runs to the first `]`, which it cannot contain, and is not empty.
  if (!at(0, '[')) return false;
  std::size_t close = line.find(']', 1);
  if (close == std::string_view::npos || close == 1) return false;
  out.sender = line.substr(1, close - 1);
  std::size_t i = skip_space(close + 1);
  if (!at(i, '[')) return false;
  ++i;
  std::string_view rest = line.substr(i);
  if (!rest.starts_with("오전") && !rest.starts_with("오후")) return false;
  out.ampm = line.substr(i, 6);
  i = skip_space(i + 6);
  // One or two digits, then the colon: a third digit can never be followed by it.
  std::size_t hour = i;
  if (!digit(i)) return false;
  i += digit(i + 1) ? 2 : 1;
  if (!at(i, ':')) return false;
  out.hour = line.substr(hour, i - hour);
  if (!digit(i + 1) || !digit(i + 2) || !at(i + 3, ']')) return false;
  out.minute = line.substr(i + 1, 2);
  // `\s*` takes all the white space before the body; `.` matches anything but a line feed, so a
  // line feed left after it fails the match.
  i = skip_space(i + 4);
  out.body = line.substr(i);
  return out.body.find('\n') == std::string_view::npos;
}

bool match_bracket_line_regex(std::string_view line, BracketLine& out) {
  const Layout& bracket = layouts().bracket;
  Match g;
  if (!match(bracket, line, g)) return false;
  out = BracketLine{g.get(bracket.sender), g.get(bracket.ampm), g.get(bracket.h),
                    g.get(bracket.min), g.get(bracket.body)};
  return true;
}

ExportReader::ExportReader(std::string bytes, const std::optional<std::string>& title_hint) {
  std::string_view body_bytes = strip_bom(bytes);
  std::string_view text;
  if (is_valid_utf8(body_bytes)) {
    std::size_t bom = bytes.size() - body_bytes.size();
    text_ = std::make_unique<const std::string>(std::move(bytes));
    text = std::string_view(*text_).substr(bom);
  } else {
    text_ = std::make_unique<const std::string>(decode_utf8_lossy(body_bytes));
    text = *text_;
  }
  TitleLine first = read_title_line(text, title_hint);
  lines_ = text.substr(first.lines_start);
  if (title_hint) {
    title_ = *title_hint;
  } else {
    title_ = first.parsed_title.empty() ? "unknown" : std::move(first.parsed_title);
  }
}

std::uint64_t ExportReader::for_each_message(
    const std::function<void(const ParsedMessage&)>& on_message) const {
  return scan_messages(lines_, [&](const ParsedMessage& message) { on_message(message); });
}

ParsedExport parse_export(std::string bytes, const std::optional<std::string>& title_hint) {
  ExportReader reader(std::move(bytes), title_hint);
  ParsedExport out;
  // Every message is a line of its own: the line feeds bound the count, and one allocation
  // beats the vector's repeated doubling over a million messages.
  out.messages.reserve(
      static_cast<std::size_t>(std::count(reader.lines_.begin(), reader.lines_.end(), '\n')) + 1);
  out.skipped_lines = scan_messages(
      reader.lines_, [&](ParsedMessage&& m) { out.messages.push_back(std::move(m)); });
  out.title = std::move(reader.title_);
  out.text = std::move(reader.text_);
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
  stem = take_chars(stem, kMaxChars - 4);
  // Nor would a dot-file (`.txt`), or `..txt`, whose stem names no file.
  if (stem.find_first_not_of('.') == std::string_view::npos) stem = "chat";
  return std::string(stem) + std::string(suffix);
}

std::string format_message_time(const MessageTime& t) {
  // By hand for the four-digit years every export holds: snprintf cost more than the rest of
  // storing a message. Anything wider takes the general path.
  if (t.year < 0 || t.year > 9999 || t.month > 99 || t.day > 99 || t.hour > 99 || t.minute > 99 ||
      t.second > 99) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return buffer;
  }
  std::string out = "0000-00-00 00:00:00";
  auto put2 = [&](std::size_t at, std::uint32_t v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  const auto year = static_cast<std::uint32_t>(t.year);
  put2(0, year / 100);
  put2(2, year % 100);
  put2(5, t.month);
  put2(8, t.day);
  put2(11, t.hour);
  put2(14, t.minute);
  put2(17, t.second);
  return out;
}

}  // namespace murmel
