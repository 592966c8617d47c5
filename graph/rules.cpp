/*
 * Builds the rule-derived part of the graph from the message archive. run_graph_rules checks that
 * the archive exists, takes a process-wide mutex, opens the graph database and compares the
 * archive's highest message id with the stored "rule" progress of room 0. When there is new work,
 * or force is set, it walks every room inside one transaction. For each room it upserts the room
 * entity, refreshes every sender's membership from the whole room, and turns messages past the
 * room's progress into Event or Task entities with their links. Per-room progress and then the
 * room-0 marker are written just before the commit, so they move only together with the graph
 * writes.
 */
#include "graph/rules.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "archive/database.h"
#include "archive/rooms.h"
#include "common/text.h"
#include "graph/schedule.h"
#include "graph/store.h"

namespace murmel {
namespace {

// The limit is counted in characters through count_chars and take_chars, not in bytes, so a Hangul
// title is cut between characters.
constexpr std::size_t kMaxEntityNameChars = 60;

// One run at a time in the process: the watcher, a chat question and the graph view may all ask.
std::mutex& rule_run_mutex() {
  // A function-local static is initialised once on first use, so every caller in the process
  // shares this one mutex.
  static std::mutex mutex;
  return mutex;
}

// Counts of what one run processed, returned in its result; a forced run counts again every room
// and candidate it passes, even those already in the graph.
struct Tally {
  std::int64_t rooms = 0;
  std::int64_t events = 0;
  std::int64_t tasks = 0;
};

bool is_blank(std::string_view text) {
  // Text that is empty after Unicode trimming counts as blank, so a sender made only of whitespace
  // gets no Person.
  return trim_unicode(text).empty();
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The candidate's title on one line, cut to 60 characters with a final ellipsis.
std::string entity_name(std::string_view title) {
  std::string name(trim_unicode(title));
  for (char& c : name) {
    // Only '\n' is replaced, so the name stays on one line.
    if (c == '\n') c = ' ';
  }
  if (count_chars(name) > kMaxEntityNameChars) {
    // Example: a 70-character title keeps its first 59 characters plus "…", 60 characters in all;
    // a title of exactly 60 characters stays whole.
    name = std::string(take_chars(name, kMaxEntityNameChars - 1)) + "…";
  }
  return name;
}

Result<std::int64_t> max_message_id(db::Connection& connection, std::optional<std::int64_t> room) {
  // COALESCE turns an empty room or archive into 0, which equals a progress of 0, so an empty room
  // is skipped on unforced runs.
  MURMEL_ASSIGN_OR_RETURN(
      auto query,
      connection.prepare_cached(room ? "SELECT COALESCE(MAX(id), 0) FROM messages WHERE room_id = ?"
                                     : "SELECT COALESCE(MAX(id), 0) FROM messages"));
  // Only the per-room statement has a placeholder, so a value is bound only when a room is given.
  if (room) query.bind(1, *room);
  MURMEL_RETURN_IF_ERROR(query.step());
  return query.column_int(0);
}

Status link(db::Connection& connection, std::int64_t src, std::string_view type, std::int64_t dst,
            double confidence, const Json& attrs, std::int64_t message_id) {
  MURMEL_ASSIGN_OR_RETURN(auto relation,
                          upsert_relation(connection, src, type, dst, confidence, attrs, "rule"));
  // Evidence is attached only when upsert_relation returns a relation id; otherwise the link is
  // left without evidence.
  if (relation) MURMEL_RETURN_IF_ERROR(add_relation_evidence(connection, *relation, message_id));
  return {};
}

// Every sender of the room is a member, with counts and times over the whole room.
Status add_members(db::Connection& connection, const RoomRef& room, std::int64_t room_entity) {
  // Reads every message of the room, not only those past its progress, so count, first_at and
  // last_at are recomputed from scratch whenever the room is processed; a second message from a
  // sender raises "messages" from 1 to 2.
  MURMEL_ASSIGN_OR_RETURN(
      auto members, connection.prepare_cached(
                        "SELECT sender, COUNT(*), MIN(id), MAX(id), MIN(sent_at), MAX(sent_at) "
                        "FROM messages WHERE room_id = ? GROUP BY sender"));
  members.bind(1, room.id);
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, members.step());
    if (!row) break;
    const std::string sender = members.column_text(0);
    if (is_blank(sender)) continue;
    MURMEL_ASSIGN_OR_RETURN(std::int64_t person, upsert_person(connection, sender));
    const Json attrs{{"messages", members.column_int(1)},
                     {"first_at", text_or_null(members.column_optional_text(4))},
                     {"last_at", text_or_null(members.column_optional_text(5))}};
    MURMEL_ASSIGN_OR_RETURN(auto relation, upsert_relation(connection, person, "member_of",
                                                           room_entity, 1.0, attrs, "rule"));
    if (!relation) continue;
    // The sender's first and last message ids serve as evidence; with a single message both calls
    // pass the same id.
    MURMEL_RETURN_IF_ERROR(add_relation_evidence(connection, *relation, members.column_int(2)));
    MURMEL_RETURN_IF_ERROR(add_relation_evidence(connection, *relation, members.column_int(3)));
  }
  return {};
}

// Meetings become Events, deadlines and to-dos Tasks, each keyed by its message.
Status add_candidates(db::Connection& connection, const RoomRef& room, std::int64_t room_entity,
                      std::int64_t after_id, Tally& tally) {
  // Only messages after after_id, in id order; after_id is the room's progress, or 0 on a forced
  // run.
  MURMEL_ASSIGN_OR_RETURN(
      auto messages, connection.prepare_cached("SELECT id, sent_at, sender, body FROM messages "
                                               "WHERE room_id = ? AND id > ? ORDER BY id"));
  messages.bind_all(room.id, after_id);
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, messages.step());
    if (!row) break;
    const std::int64_t message_id = messages.column_int(0);
    const std::optional<std::string> sent_at = messages.column_optional_text(1);
    const std::string sender = messages.column_text(2);
    const std::string body = messages.column_text(3);
    auto candidate = detect_candidate(body, room.title, sender, sent_at);
    if (!candidate) continue;

    const bool meeting = candidate->kind == CandidateKind::kMeeting;
    const double confidence = candidate->confidence;
    // A non-finite confidence is stored as null, since JSON has no NaN or infinity.
    Json attrs{{"kind", candidate_kind_text(candidate->kind)},
               {"room", room.slug},
               {"confidence", std::isfinite(confidence) ? Json(confidence) : Json(nullptr)},
               {"said_at", text_or_null(sent_at)}};
    // The start goes under "when" for a meeting and under "due" for every other kind.
    if (candidate->start) attrs[meeting ? "when" : "due"] = *candidate->start;
    if (candidate->place) attrs["place"] = *candidate->place;

    // The norm "msg:<id>" keys the entity to its message, so reading the same message again
    // updates the same Event or Task instead of adding a second one.
    MURMEL_ASSIGN_OR_RETURN(
        std::int64_t entity,
        upsert_entity(connection, EntitySpec{.norm = "msg:" + std::to_string(message_id),
                                             .type = meeting ? "Event" : "Task",
                                             .name = entity_name(candidate->title),
                                             .aliases = {},
                                             .attrs = std::move(attrs),
                                             .origin = "rule"}));
    MURMEL_RETURN_IF_ERROR(add_entity_evidence(connection, entity, message_id));
    ++(meeting ? tally.events : tally.tasks);

    // A blank sender gets no Person and no mentions link, but the room and place links below are
    // still made.
    if (!is_blank(sender)) {
      MURMEL_ASSIGN_OR_RETURN(std::int64_t person, upsert_person(connection, sender));
      MURMEL_RETURN_IF_ERROR(
          link(connection, person, "mentions", entity, confidence, Json::object(), message_id));
    }
    MURMEL_RETURN_IF_ERROR(link(connection, entity, "related_to", room_entity, confidence,
                                Json::object(), message_id));
    if (candidate->place) {
      // Unlike the Event or Task, the place is passed without a norm, so it is not tied to any one
      // message.
      MURMEL_ASSIGN_OR_RETURN(std::int64_t place,
                              upsert_entity(connection, EntitySpec{.norm = std::nullopt,
                                                                   .type = "Place",
                                                                   .name = *candidate->place,
                                                                   .aliases = {},
                                                                   .attrs = Json::object(),
                                                                   .origin = "rule"}));
      MURMEL_RETURN_IF_ERROR(
          link(connection, entity, "located_at", place, confidence, Json::object(), message_id));
    }
  }
  return {};
}

}  // namespace

Result<Json> run_graph_rules(const std::filesystem::path& data_folder, bool force) {
  std::error_code ec;
  // Checked before the lock and before open_graph, so a missing archive returns without creating a
  // database file; with an error_code, exists does not throw and an error reads as missing.
  if (!std::filesystem::exists(archive_path(data_folder), ec)) {
    return Json{{"ok", true}, {"changed", false}, {"rooms", 0}};
  }
  // Held until the function returns, commit included, so runs from several threads queue here.
  std::lock_guard lock(rule_run_mutex());
  MURMEL_ASSIGN_OR_RETURN(auto connection, open_graph(data_folder));

  MURMEL_ASSIGN_OR_RETURN(const std::int64_t archive_max, max_message_id(connection, std::nullopt));
  // Unforced, an unchanged archive maximum means no room has new messages, so nothing is written
  // and no transaction begins.
  if (!force && archive_max == get_graph_progress(connection, 0, "rule")) {
    return Json{{"ok", true}, {"changed", false}};
  }

  // Every write below happens inside this transaction; an early error return leaves it
  // uncommitted.
  MURMEL_ASSIGN_OR_RETURN(auto transaction, db::Transaction::begin(connection));
  MURMEL_ASSIGN_OR_RETURN(const auto rooms, all_rooms(connection));
  Tally tally;
  for (const RoomRef& room : rooms) {
    // Forcing starts from 0, so add_candidates reads from the first message and the skip below
    // never applies.
    const std::int64_t progress = force ? 0 : get_graph_progress(connection, room.id, "rule");
    MURMEL_ASSIGN_OR_RETURN(const std::int64_t room_max, max_message_id(connection, room.id));
    // Example: progress 4 and room_max 4 skip the room; an empty room has room_max 0 and is
    // skipped on every unforced run.
    if (!force && progress >= room_max) continue;
    MURMEL_ASSIGN_OR_RETURN(const std::int64_t room_entity,
                            upsert_room(connection, room.slug, room.title));
    MURMEL_RETURN_IF_ERROR(add_members(connection, room, room_entity));
    MURMEL_RETURN_IF_ERROR(add_candidates(connection, room, room_entity, progress, tally));
    MURMEL_RETURN_IF_ERROR(set_graph_progress(connection, room.id, "rule", room_max));
    ++tally.rooms;
  }
  // Room 0 holds the whole-archive marker that the early return above compares against.
  MURMEL_RETURN_IF_ERROR(set_graph_progress(connection, 0, "rule", archive_max));
  MURMEL_RETURN_IF_ERROR(transaction.commit());
  return Json{{"ok", true},
              {"changed", true},
              {"rooms", tally.rooms},
              {"events", tally.events},
              {"tasks", tally.tasks}};
}

}  // namespace murmel
