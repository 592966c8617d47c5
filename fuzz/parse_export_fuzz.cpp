// Arbitrary bytes through parse_export, with and without a title hint. Traps when a result breaks
// what ingest relies on: valid UTF-8 everywhere, views inside the parsed text and in file order,
// only real calendar times, a title even for a file without one. Also holds the hand-written
// bracket-line matcher to the regex it replaces, part for part, on the input as one line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/export_parser.h"
#include "common/text.h"

namespace {

using namespace murmel;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Written apart from the parser's own table on purpose.
bool real_date(const MessageTime& t) {
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12 || t.day < 1) return false;
  const bool leap = t.year % 400 == 0 || (t.year % 4 == 0 && t.year % 100 != 0);
  return t.day <= kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
}

bool has_line_break(std::string_view s) {
  for (std::string_view sep :
       {"\n", "\v", "\f", "\r", "\x1C", "\x1D", "\x1E", "\u0085", "\u2028", "\u2029"}) {
    if (s.find(sep) != std::string_view::npos) return true;
  }
  return false;
}

// An upper bound on the number of lines: every separator byte sequence ends at most one.
std::size_t max_lines(std::string_view text) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    n += c == '\n' || c == '\v' || c == '\f' || c == '\r' || (c >= 0x1C && c <= 0x1E) ||
         text.substr(i).starts_with("\u0085") || text.substr(i).starts_with("\u2028") ||
         text.substr(i).starts_with("\u2029");
  }
  return n;
}

bool inside(std::string_view part, const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  return part.data() >= begin && part.data() <= end &&
         static_cast<std::size_t>(end - part.data()) >= part.size();
}

void check(const ParsedExport& p, const std::string& bytes,
           const std::optional<std::string>& hint) {
  require(p.text != nullptr);
  const std::string& text = *p.text;
  require(is_valid_utf8(text));

  if (hint) {
    require(p.title == *hint);
  } else {
    require(!p.title.empty());
    require(is_valid_utf8(p.title));
    if (p.title != "unknown") {
      // The file's own title: its first line, trimmed, and never a message line.
      require(trim_unicode(p.title) == p.title);
      require(!has_line_break(p.title));
      require(!is_dated_message_line(p.title));
      const std::string decoded = decode_utf8_lossy(strip_bom(bytes));
      require(trim_unicode(decoded).starts_with(p.title));
    }
  }

  require(p.messages.size() + p.skipped_lines <= max_lines(text));
  const char* previous_end = text.data();
  for (const ParsedMessage& m : p.messages) {
    require(!m.sender.empty());
    require(inside(m.sender, text) && inside(m.body, text));
    // Sender before body, and each message after the one before it.
    require(m.sender.data() >= previous_end);
    require(m.sender.data() + m.sender.size() <= m.body.data());
    previous_end = m.body.data() + m.body.size();
    require(is_valid_utf8(m.sender) && is_valid_utf8(m.body));
    require(!has_line_break(m.sender) && !has_line_break(m.body));
    require(trim_unicode(m.sender) == m.sender || trim_unicode(m.sender).empty());
    if (m.time) {
      const MessageTime& t = *m.time;
      require(real_date(t) && t.hour <= 23 && t.minute <= 59 && t.second == 0);
      require(t.year >= 0 && t.year <= 9999);
      require(format_message_time(t).size() == 19);
    }
  }
}

bool same_place(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

// The input as a single line, decoded the way the parser decodes a file, and once more behind a
// bracket line's prefix so that mutations reach the time and body parts and not only the sender.
void check_bracket_matcher(const std::string& bytes) {
  const std::string decoded = decode_utf8_lossy(bytes);
  for (const std::string& line : {decoded, "[a] [오후 " + decoded, "[" + decoded}) {
    BracketLine fast, regex;
    const bool matched = match_bracket_line_regex(line, regex);
    require(match_bracket_line(line, fast) == matched);
    if (matched) {
      require(same_place(fast.sender, regex.sender) && same_place(fast.ampm, regex.ampm) &&
              same_place(fast.hour, regex.hour) && same_place(fast.minute, regex.minute) &&
              same_place(fast.body, regex.body));
    }
  }
}

bool same_message(const ParsedMessage& a, const ParsedMessage& b) {
  return a.sender == b.sender && a.body == b.body && a.time == b.time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check_bracket_matcher(bytes);
  ParsedExport plain = parse_export(bytes, std::nullopt);
  check(plain, bytes, std::nullopt);

  // A hint made of the input's own first bytes (any bytes, and sometimes its whole first line).
  const std::size_t hint_size = size == 0 ? 0 : std::min<std::size_t>(data[0] % 24, size - 1);
  const std::optional<std::string> hint = size == 0 ? std::string() : bytes.substr(1, hint_size);
  ParsedExport hinted = parse_export(bytes, hint);
  check(hinted, bytes, hint);

  // A hint changes the title only, except that a first message line equal to the hint becomes the
  // title line and is dropped.
  require(hinted.skipped_lines == plain.skipped_lines);
  const std::size_t dropped = plain.messages.size() - hinted.messages.size();
  require(plain.messages.size() >= hinted.messages.size() && dropped <= 1);
  for (std::size_t i = 0; i < hinted.messages.size(); ++i) {
    require(same_message(hinted.messages[i], plain.messages[i + dropped]));
  }
  return 0;
}
