#pragma once
// The context graph's tables and the only operations that write them. The graph lives in murmel.db
// beside the messages it is drawn from; the rule-based extractor and the AI extractor both write
// through these operations, so one thing found by both ends up as one entity.
//
// Schema (applied by open_graph as one batch, every statement IF NOT EXISTS):
//   entities(id, type TEXT, name TEXT: display name as first given, norm TEXT: lookup key,
//            aliases TEXT: compact JSON array of at most 20 strings, attrs TEXT: compact JSON
//            object, origin TEXT 'rule'|'llm' never changed, created_at, updated_at,
//            UNIQUE(type, norm))
//   entity_aliases(type, norm, entity_id -> entities CASCADE, PRIMARY KEY(type, norm)):
//            one key names one entity of a type; the first writer keeps it
//   relations(id, src -> entities CASCADE, type, dst -> entities CASCADE, attrs TEXT JSON object,
//             confidence REAL 0–1, origin, created_at, UNIQUE(src, type, dst)); idx on dst
//   partial indexes on entities(origin) and relations(origin) WHERE origin = 'llm', for the
//   graph view's counts of what the AI added
//   evidence(id, relation_id -> relations CASCADE, entity_id -> entities CASCADE,
//            message_id -> messages; exactly one of relation_id/entity_id set; a message at most
//            once per entity and once per relation)
//   graph_progress(room_id: 0 is the whole-archive marker, origin, last_message_id, updated_at,
//                  PRIMARY KEY(room_id, origin))
//   and on the archive's messages the index idx_messages_room_sender(room_id, sender, sent_at),
//   which the rule run's member counts read instead of the table.
// Keys: a Room entity is "room:<slug>", a rule-made Event or Task "msg:<message id>"; all other
// entities are keyed by normalize_name. Times are SQLite UTC datetime('now') text.
//
// None of the operations opens a transaction: a caller that writes a long sequence wraps it in one.
// Every error is SQLite's own message.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/sqlite.h"
#include "common/json.h"
#include "common/result.h"

namespace murmel {

// The vocabulary of the extractors and of the graph queries, in this order. The store accepts any
// type text.
inline constexpr std::array<std::string_view, 9> kEntityTypes = {
    "Person", "Room", "Organization", "Project", "Event", "Task", "Place", "Decision", "Topic"};
inline constexpr std::array<std::string_view, 12> kRelationTypes = {
    "member_of", "mentions",   "assigned_to", "due_on",  "scheduled_at", "located_at",
    "decided",   "related_to", "works_on",    "part_of", "attends",      "owns"};

inline constexpr std::size_t kMaxAliases = 20;

// Opens murmel.db for writing exactly as open_archive does (creating it), applies the graph
// schema and turns foreign keys on for this connection so that the cascades work.
Result<db::Connection> open_graph(const std::filesystem::path& data_folder);

// The lookup key of a name: trimmed, Unicode lower case, only letters and digits kept (the
// lower-cased text itself when none are left). For type "Person" one honorific suffix (선생님,
// 대표님, ..., 님, 씨) is stripped when at least 2 characters remain.
std::string normalize_name(std::string_view type, std::string_view text);

struct EntitySpec {
  std::optional<std::string> norm;  // explicit key; otherwise normalize_name(type, name)
  std::string type;
  std::string name;  // trimmed before use
  std::vector<std::string> aliases;
  std::optional<Json> attrs;  // an object; fill-in only on merge
  std::string origin = "rule";
};

// Finds the entity `spec` means (key, then aliases, then a Person's bare given name joining the
// one full name that ends with it) or creates it; merges aliases (capped at kMaxAliases) and fills
// attributes that are missing, null or empty; records the alias keys. Returns the entity id.
Result<std::int64_t> upsert_entity(db::Connection& connection, const EntitySpec& spec);
// A sender: type "Person", keyed by normalize_name.
Result<std::int64_t> upsert_person(db::Connection& connection, std::string_view name);
// A room: key "room:<slug>", name and alias the title, attrs {"slug": slug}, origin "rule" always.
Result<std::int64_t> upsert_room(db::Connection& connection, std::string_view slug,
                                 std::string_view title);

// Inserts or merges the edge src -type-> dst: confidence clamped to 0–1 and kept at its highest,
// attrs merged with SQLite's json_patch, origin that of the first writer. No self relations: when
// src == dst nothing is written and nullopt comes back.
Result<std::optional<std::int64_t>> upsert_relation(db::Connection& connection, std::int64_t src,
                                                    std::string_view type, std::int64_t dst,
                                                    double confidence,
                                                    const std::optional<Json>& attrs,
                                                    std::string_view origin);

Status add_entity_evidence(db::Connection& connection, std::int64_t entity_id,
                           std::int64_t message_id);
Status add_relation_evidence(db::Connection& connection, std::int64_t relation_id,
                             std::int64_t message_id);

// The highest message id an extractor (`origin`) has processed in a room; 0 when unknown and also
// when the lookup fails.
std::int64_t get_graph_progress(db::Connection& connection, std::int64_t room_id,
                                std::string_view origin);
// Stores `last_message_id` as given, also when it is smaller than before.
Status set_graph_progress(db::Connection& connection, std::int64_t room_id, std::string_view origin,
                          std::int64_t last_message_id);

struct AiGraphReset {
  std::int64_t removed_entities = 0;
  std::int64_t removed_relations = 0;
};

// Removes everything the AI extractor made (its entities, relations, their evidence and alias
// keys, rule relations touching its entities, and its progress), statement by statement; the first
// failing statement ends the reset with its error and earlier ones stay done. The rule progress of
// the rooms whose rule relations went with an AI entity is cleared too, so that the next
// incremental rule run makes them again.
Result<AiGraphReset> reset_ai_graph(const std::filesystem::path& data_folder);

}  // namespace murmel
