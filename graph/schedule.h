#pragma once
// Schedule candidates: meetings, deadlines and to-dos that fixed Korean patterns find in chat
// messages, with the date and time they speak of read relative to the moment the message was sent.
// No AI is involved and nothing is certain: every candidate carries a confidence and the message's
// own wording so that a person can check it, and a time that cannot be pinned down says so.
//
// The patterns are compiled once per process, on first use, and shared read-only afterwards; every
// function here is safe to call from several threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace murmel {

enum class CandidateKind { kMeeting, kDeadline, kTodo };

// "meeting", "deadline" or "todo".
const char* candidate_kind_text(CandidateKind kind);

struct Candidate {
  std::string title;     // the trimmed text; its first 77 characters + "…" when longer than 80
  std::string room;      // as passed in
  std::string sender;    // as passed in
  std::string evidence;  // the first 240 characters of the trimmed text, no ellipsis
  // "YYYY-MM-DD HH:MM"; or "YYYY-MM-DD (시각 미확정)" when only the day is known; or, for a
  // deadline found by its wording alone, that wording exactly as written ("3월 5일까지").
  // Absent for a plain to-do.
  std::optional<std::string> start;
  std::optional<std::string> place;    // the place wording as written
  std::optional<std::string> sent_at;  // as passed in
  CandidateKind kind = CandidateKind::kTodo;
  double confidence = 0;  // 0.45–0.95, two decimals
};

// Looks for a meeting, deadline or to-do in one message. `sent_at` is the message's local
// wall-clock time, `YYYY-MM-DD HH:MM` with optional `:SS`; when it is absent or unreadable, the
// current local time (now()) is the moment that relative words such as 내일 are read from.
// Returns nullopt when the message does not look like one. Never fails; invalid UTF-8 in `body` is
// read with each bad sequence replaced by U+FFFD.
//
// Dates: "M월 D일" is that day in the year of writing, or in the following year when it would lie
// more than 30 days before the moment of writing (1월 5일 written in late December is next
// January); 2월 29일 counts only in a year that has it. A weekday is the next such day, the day of
// writing included; after 다음 주 it is that weekday of the following Monday-based week (다음 주
// 월요일 written on a Friday is three days later).
std::optional<Candidate> detect_candidate(std::string_view body, std::string_view room,
                                          std::string_view sender,
                                          const std::optional<std::string>& sent_at);

// The candidate as sent to clients, keys in this order: title, start_hint, location_hint, room,
// sender, sent_at, evidence, confidence, kind. Absent values are null.
Json candidate_json(const Candidate& candidate);

inline constexpr std::int64_t kScheduleDefaultLimit = 30;
inline constexpr std::int64_t kScheduleMaxLimit = 200;
// How many of the newest messages one listing looks at.
inline constexpr std::int64_t kScheduleScanMessages = 5000;

// Candidates from the newest kScheduleScanMessages messages of the archive in `data_folder`,
// newest message first, as candidate_json objects. `room`, when given, keeps the messages of the
// rooms whose title or slug equals it exactly. A candidate whose room, start and first 40
// characters of evidence equal those of a newer one is dropped. Stops after `limit` candidates;
// a `limit` below 1 counts as 1 (there is no upper cap here).
// Opens the archive read-only; without a database file the list is empty and no file or folder is
// created. The error is SQLite's message.
Result<std::vector<Json>> list_schedule(const std::filesystem::path& data_folder,
                                        const std::optional<std::string>& room, std::int64_t limit);

// The schedule document {"ok": true, "count": n, "candidates": [...]} that the read API, the
// command-line tool and the app's `schedule` command print. `limit` is clamped to
// 1–kScheduleMaxLimit here (0 and negative values become 1, larger values 200); the caller supplies
// kScheduleDefaultLimit when no limit was asked for. A caller holding an unsigned value must
// saturate it at kScheduleMaxLimit before passing it. A database error is returned as the error
// (the caller's internal error); a missing database gives the empty document.
Result<Json> schedule_document(const std::filesystem::path& data_folder,
                               const std::optional<std::string>& room, std::int64_t limit);

}  // namespace murmel
