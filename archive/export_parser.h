#pragma once
// KakaoTalk chat export text files.
//
// Format. A file may begin with a UTF-8 byte-order mark; the rest is UTF-8 (invalid bytes read as
// U+FFFD). Lines end at LF, VT, FF, CR (CR LF counts once), U+001C–U+001E, U+0085, U+2028 or
// U+2029. Each line is trimmed of white space and matched against four layouts, first match wins:
//   date header   "--------------- 2024년 1월 5일 금요일 ---------------"  (sets the current date)
//   dated line    "2024년 1월 5일 오후 2:03, 홍길동 : 안녕하세요"         (mobile)
//   dotted line   "2024. 1. 5. 오후 2:03, 홍길동 : 안녕하세요"            (mobile)
//   bracket line  "[홍길동] [오후 2:03] 안녕하세요"  (PC; takes its date from the last header)
// The sender of the dated layouts ends at the first colon; the body may hold further colons. Any
// other non-empty line (notices, the save-date line, continuation lines of a multi-line message)
// is counted as skipped. The first line is the room title unless it is itself a message line.
// Times are 12-hour (오전/오후) and resolve to 24-hour local time with seconds 0; an impossible
// calendar date or time leaves the message without a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

struct MessageTime {
  std::int32_t year = 0;
  std::uint32_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  friend bool operator==(const MessageTime&, const MessageTime&) = default;
};

// Sender and body point into the text owned by the ParsedExport that holds the message: a large
// export is parsed without a second copy of every message.
struct ParsedMessage {
  std::string_view sender;  // trimmed
  std::string_view body;
  std::optional<MessageTime> time;
};

struct ParsedExport {
  ParsedExport() = default;
  ParsedExport(ParsedExport&&) = default;
  ParsedExport& operator=(ParsedExport&&) = default;
  ParsedExport(const ParsedExport&) = delete;  // the views would point into the original
  ParsedExport& operator=(const ParsedExport&) = delete;

  std::string title;
  std::vector<ParsedMessage> messages;  // in file order
  std::uint64_t skipped_lines = 0;
  // The decoded text the messages point into; heap-held so that moving keeps the views valid.
  std::unique_ptr<const std::string> text;
};

// Never fails. The returned title is `title_hint` when given, else the file's own title, else
// "unknown". Takes the bytes by value: valid UTF-8 is used in place, without a copy.
ParsedExport parse_export(std::string bytes, const std::optional<std::string>& title_hint);

// The same parse, one message at a time: ingest stores each message as it is read instead of
// holding a vector of a million of them. The title is known on construction, before any message,
// since it only depends on the first line.
class ExportReader {
 public:
  ExportReader(std::string bytes, const std::optional<std::string>& title_hint);

  // As ParsedExport::title.
  const std::string& title() const { return title_; }

  // Calls `on_message` for every message in file order (the views point into this reader's text)
  // and returns the number of skipped lines. Each call reads the text anew.
  std::uint64_t for_each_message(const std::function<void(const ParsedMessage&)>& on_message) const;

 private:
  friend ParsedExport parse_export(std::string, const std::optional<std::string>&);

  std::unique_ptr<const std::string> text_;  // decoded; heap-held so that views survive a move
  std::string_view lines_;                   // the lines left after the title line
  std::string title_;
};

// The parts of a PC bracket line "[sender] [오후 2:03] body" as the pattern
//   ^\[(?P<sender>[^\]]+)\]\s*\[(?P<ampm>오전|오후)\s*(?P<h>\d{1,2}):(?P<min>\d{2})\]\s*(?P<body>.*)$
// captures them (RE2, UTF-8). `match_bracket_line` finds them without the regex engine, which
// makes parsing a PC export about three times as fast; `match_bracket_line_regex` runs the
// pattern itself, so that the fuzz target can hold the two to the same answers. Both expect valid
// UTF-8 and leave `out` unspecified when they return false.
struct BracketLine {
  std::string_view sender, ampm, hour, minute, body;
};
bool match_bracket_line(std::string_view line, BracketLine& out);
bool match_bracket_line_regex(std::string_view line, BracketLine& out);

// Whether the (trimmed) line is a dated or dotted message line, which can never be a title.
bool is_dated_message_line(std::string_view line);

// A safe file name for a received export: path separators and other characters that file systems
// refuse become `_`, the name is trimmed (empty → "chat.txt"), ends in `.txt` and holds at most
// 120 characters, the `.txt` included. A stem that is empty or only dots (".txt", "...") becomes
// "chat", so the name is never a dot-file, which the inbox would not take.
std::string safe_export_file_name(std::string_view name);

// `YYYY-MM-DD HH:MM:SS`, the stored form of a message time.
std::string format_message_time(const MessageTime& time);

}  // namespace murmel
