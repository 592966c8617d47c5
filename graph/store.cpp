/*
 * Keeps a knowledge graph of entities, their alias keys, relations between them and the messages
 * that back each one, together with per-room progress markers, all inside the archive database.
 * open_graph must come first: it applies the schema and turns on foreign keys so the ON DELETE
 * CASCADE rules work. upsert_entity resolves a name to an existing entity through entity_aliases,
 * merges into it or inserts a new row, then records its keys as aliases so later lookups find it.
 * Relations and evidence are written idempotently against unique constraints. reset_ai_graph
 * removes everything of origin 'llm' and rewinds rule progress for the rooms it touched.
 */
#include "graph/store.h"

#include <algorithm>
#include <cmath>

#include "archive/database.h"
#include "common/text.h"

namespace murmel {
namespace {

// UNIQUE(type, norm) and the entity_aliases primary key allow one entity per normalized key and
// type. The evidence CHECK requires exactly one of relation_id and entity_id to be set. The last
// index is on messages, so this schema needs a connection whose archive already has that table.
constexpr const char* kGraphSchema = R"sql(
CREATE TABLE IF NOT EXISTS entities (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL,
  name TEXT NOT NULL,
  norm TEXT NOT NULL,
  aliases TEXT NOT NULL DEFAULT '[]',
  attrs TEXT NOT NULL DEFAULT '{}',
  origin TEXT NOT NULL DEFAULT 'rule',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(type, norm)
);
CREATE TABLE IF NOT EXISTS entity_aliases (
  type TEXT NOT NULL,
  norm TEXT NOT NULL,
  entity_id INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  PRIMARY KEY (type, norm)
);
CREATE TABLE IF NOT EXISTS relations (
  id INTEGER PRIMARY KEY,
  src INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  dst INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  attrs TEXT NOT NULL DEFAULT '{}',
  confidence REAL NOT NULL DEFAULT 0.5,
  origin TEXT NOT NULL DEFAULT 'rule',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(src, type, dst)
);
CREATE INDEX IF NOT EXISTS idx_relations_dst ON relations(dst);
-- The graph view counts what the AI added on every request; these hold only those rows, so the
-- counts no longer read every entity and relation. IF NOT EXISTS adds them to older archives.
CREATE INDEX IF NOT EXISTS idx_entities_llm ON entities(origin) WHERE origin = 'llm';
CREATE INDEX IF NOT EXISTS idx_relations_llm ON relations(origin) WHERE origin = 'llm';
CREATE TABLE IF NOT EXISTS evidence (
  id INTEGER PRIMARY KEY,
  relation_id INTEGER REFERENCES relations(id) ON DELETE CASCADE,
  entity_id INTEGER REFERENCES entities(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages(id),
  CHECK ((relation_id IS NULL) <> (entity_id IS NULL))
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_evidence_relation
  ON evidence(relation_id, message_id) WHERE relation_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS ux_evidence_entity
  ON evidence(entity_id, message_id) WHERE entity_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_evidence_message ON evidence(message_id);
CREATE TABLE IF NOT EXISTS graph_progress (
  room_id INTEGER NOT NULL,
  origin TEXT NOT NULL,
  last_message_id INTEGER NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (room_id, origin)
);
-- The rule run counts every sender of a room on each run; with this index that is a walk over
-- the index alone instead of a sort of the whole room.
CREATE INDEX IF NOT EXISTS idx_messages_room_sender ON messages(room_id, sender, sent_at);
)sql";

// Tried in this order; the long titles first so that 팀장님 loses 팀장님, not just 님.
constexpr std::string_view kHonorifics[] = {"선생님", "대표님", "팀장님", "부장님", "과장님",
                                            "차장님", "대리님", "실장님", "이사님", "매니저님",
                                            "사장님", "선배님", "님",     "씨"};

// Trims after making the text valid UTF-8: names come from messages and from AI output.
std::string trimmed(std::string_view text) {
  // Valid input is trimmed directly; only invalid bytes go through the lossy decode and its extra
  // copy.
  if (is_valid_utf8(text)) return std::string(trim_unicode(text));
  std::string valid = decode_utf8_lossy(text);
  return std::string(trim_unicode(valid));
}

// The precomposed Hangul syllable block; lone jamo are not syllables.
bool is_hangul_syllable(char32_t cp) {
  return cp >= 0xAC00 && cp <= 0xD7A3;
}

// True when `text` is exactly `chars` characters, all Hangul syllables.
bool is_hangul_word(std::string_view text, std::size_t chars) {
  // Counts code points and stops at the first one that is not a syllable. Empty text counts 0, so
  // it passes only when chars is 0; 김민수 passes for 3 and fails for 2.
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    if (!is_hangul_syllable(next_code_point(text, pos))) return false;
    ++count;
  }
  return count == chars;
}

// A parse that succeeds with the wrong type also falls back: "{}" read with an array fallback
// yields an empty array.
Json parse_or(std::string_view text, Json fallback) {
  auto parsed = parse_json(text);
  if (!parsed || parsed->type() != fallback.type()) return fallback;
  return std::move(*parsed);
}

// Only null and the empty string count as empty; 0, false and [] are real values that attribute
// merging keeps.
bool is_empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Looks only in entity_aliases, never in entities.norm, so an entity is found only by keys
// recorded there after its upsert.
Result<std::optional<std::int64_t>> find_key(db::Connection& connection, std::string_view type,
                                             std::string_view key) {
  MURMEL_ASSIGN_OR_RETURN(auto lookup,
                          connection.prepare_cached(
                              "SELECT entity_id FROM entity_aliases WHERE type = ? AND norm = ?"));
  lookup.bind_all(type, key);
  MURMEL_ASSIGN_OR_RETURN(bool found, lookup.step());
  if (!found) return std::nullopt;
  return lookup.column_int(0);
}

// A bare two-syllable given name (민수) joins the one known three-syllable full name ending with it
// (김민수); with none or several there is no telling who is meant.
Result<std::optional<std::int64_t>> find_given_name(db::Connection& connection,
                                                    const std::string& key) {
  MURMEL_ASSIGN_OR_RETURN(
      auto query, connection.prepare_cached(
                      "SELECT id, norm FROM entities WHERE type = 'Person' AND norm LIKE ?"));
  // LIKE is only a coarse prefilter (it ignores ASCII case), so each row is checked again exactly
  // below.
  query.bind(1, "%" + key);
  std::optional<std::int64_t> match;
  int matches = 0;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, query.step());
    if (!row) break;
    std::string norm = query.column_text(1);
    if (!norm.ends_with(key) || !is_hangul_word(norm, 3)) continue;
    match = query.column_int(0);
    ++matches;
  }
  // With stored 김민수 and 이민수, key 민수 matches twice and resolves to nothing.
  if (matches != 1) return std::nullopt;
  return match;
}

// Keeps the stored name, adds new aliases up to kMaxAliases and fills only missing or empty
// attributes, so a merge never overwrites a stored value.
Status merge_into(db::Connection& connection, std::int64_t id, const EntitySpec& spec,
                  const std::string& name) {
  MURMEL_ASSIGN_OR_RETURN(auto read, connection.prepare_cached(
                                         "SELECT name, aliases, attrs FROM entities WHERE id = ?"));
  read.bind(1, id);
  MURMEL_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return error("entity " + std::to_string(id) + " vanished during a merge");
  const std::string stored_name = read.column_text(0);
  Json aliases = parse_or(read.column_text(1), Json::array());
  Json attrs = parse_or(read.column_text(2), Json::object());
  // Only strings count as aliases; anything else in a damaged list is dropped by the rewrite.
  Json kept = Json::array();
  for (const auto& alias : aliases) {
    if (alias.is_string()) kept.push_back(alias);
  }
  aliases = std::move(kept);

  // Candidates are trimmed. Empty ones, the stored name and duplicates are skipped, and once the
  // list holds kMaxAliases entries further ones are dropped.
  auto offer = [&](std::string_view candidate) {
    std::string alias = trimmed(candidate);
    if (alias.empty() || alias == stored_name) return;
    if (std::find(aliases.begin(), aliases.end(), Json(alias)) != aliases.end()) return;
    if (aliases.size() < kMaxAliases) aliases.push_back(std::move(alias));
  };
  for (const auto& alias : spec.aliases) offer(alias);
  // The incoming name becomes an alias when it differs from the stored one: merging 민수 into 김민수
  // records 민수.
  offer(name);

  // Attributes that are not an object are ignored. Stored {"role":""} with incoming
  // {"role":"PM","team":null} becomes {"role":"PM"}, because team is empty and is skipped.
  if (spec.attrs && spec.attrs->is_object()) {
    for (const auto& [key, value] : spec.attrs->items()) {
      if (is_empty_value(value)) continue;
      auto slot = attrs.find(key);
      if (slot == attrs.end()) {
        attrs[key] = value;
      } else if (is_empty_value(*slot)) {
        *slot = value;
      }
    }
  }

  MURMEL_ASSIGN_OR_RETURN(auto update,
                          connection.prepare_cached("UPDATE entities SET aliases = ?, attrs = ?, "
                                                    "updated_at = datetime('now') WHERE id = ?"));
  update.bind_all(dump_compact(aliases), dump_compact(attrs), id);
  return update.run();
}

Result<std::int64_t> create_entity(db::Connection& connection, const EntitySpec& spec,
                                   const std::string& name, const std::string& key) {
  Json aliases = Json::array();
  for (const auto& candidate : spec.aliases) {
    // The cap is checked before each alias, so at most kMaxAliases are kept, in input order.
    if (aliases.size() == kMaxAliases) break;
    std::string alias = trimmed(candidate);
    if (alias.empty() || alias == name) continue;
    aliases.push_back(std::move(alias));
  }
  // Attributes that are not an object are replaced by an empty object, matching the column
  // default.
  const Json attrs = spec.attrs && spec.attrs->is_object() ? *spec.attrs : Json::object();
  MURMEL_ASSIGN_OR_RETURN(
      auto insert,
      connection.prepare_cached("INSERT INTO entities (type, name, norm, aliases, attrs, origin) "
                                "VALUES (?, ?, ?, ?, ?, ?)"));
  insert.bind_all(spec.type, name, key, dump_compact(aliases), dump_compact(attrs), spec.origin);
  MURMEL_RETURN_IF_ERROR(insert.run());
  return connection.last_insert_rowid();
}

// The statement is passed in so one helper serves both evidence kinds. The bind order is owner,
// then message.
Status insert_evidence(db::Connection& connection, const char* sql, std::int64_t owner,
                       std::int64_t message_id) {
  MURMEL_ASSIGN_OR_RETURN(auto insert, connection.prepare_cached(sql));
  return insert.bind_all(owner, message_id).run();
}

Result<std::int64_t> exec_changes(db::Connection& connection, const char* sql) {
  MURMEL_RETURN_IF_ERROR(connection.exec(sql));
  // changes() counts rows changed by the last finished statement, so sql should be a single
  // statement for the count to mean it.
  return static_cast<std::int64_t>(connection.changes());
}

}  // namespace

Result<db::Connection> open_graph(const std::filesystem::path& data_folder) {
  MURMEL_ASSIGN_OR_RETURN(auto connection, open_archive(data_folder));
  MURMEL_RETURN_IF_ERROR(connection.exec(kGraphSchema));
  MURMEL_RETURN_IF_ERROR(connection.exec("PRAGMA foreign_keys = ON;"));
  return connection;
}

// Lowercases, keeps only alphanumeric code points, and for Person strips one honorific. "김민수 님"
// becomes 김민수님 and then 김민수.
std::string normalize_name(std::string_view type, std::string_view text) {
  const std::string lowered = to_lower_unicode(trimmed(text));
  std::string key;
  key.reserve(lowered.size());
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    const std::size_t start = pos;
    if (is_unicode_alnum(next_code_point(lowered, pos))) key.append(lowered, start, pos - start);
  }
  // Punctuation-only names keep their lowered text whole, so they still get a key.
  if (key.empty()) key = lowered;
  if (type != "Person") return key;
  const std::size_t chars = count_chars(key);
  for (std::string_view suffix : kHonorifics) {
    if (!key.ends_with(suffix)) continue;
    // A suffix is stripped only when at least two characters remain, and a refused suffix lets
    // shorter ones be tried. 팀장님 alone refuses 팀장님 (0 left) and then strips 님, giving 팀장. The key
    // ends with the suffix, so the subtraction cannot underflow.
    if (chars - count_chars(suffix) < 2) continue;
    key.resize(key.size() - suffix.size());
    break;
  }
  return key;
}

Result<std::int64_t> upsert_entity(db::Connection& connection, const EntitySpec& spec) {
  const std::string name = trimmed(spec.name);
  // A caller-supplied norm skips normalization and also the alias and given-name searches below,
  // so only the exact key is looked up.
  const std::string key = spec.norm ? *spec.norm : normalize_name(spec.type, name);

  MURMEL_ASSIGN_OR_RETURN(std::optional<std::int64_t> target, find_key(connection, spec.type, key));
  if (!target && !spec.norm) {
    // Alias keys are tried in input order, and the first that resolves wins.
    for (const auto& alias : spec.aliases) {
      MURMEL_ASSIGN_OR_RETURN(target,
                              find_key(connection, spec.type, normalize_name(spec.type, alias)));
      if (target) break;
    }
  }
  // The given-name guess applies only to Person keys of exactly two Hangul syllables.
  if (!target && !spec.norm && spec.type == "Person" && is_hangul_word(key, 2)) {
    MURMEL_ASSIGN_OR_RETURN(target, find_given_name(connection, key));
  }

  std::vector<std::string> alias_keys;
  for (const auto& alias : spec.aliases) {
    std::string alias_key = normalize_name(spec.type, alias);
    // Aliases that normalize to nothing are left out, so no empty key is recorded for them.
    if (!alias_key.empty()) alias_keys.push_back(std::move(alias_key));
  }
  alias_keys.push_back(key);

  std::int64_t id = 0;
  if (target) {
    id = *target;
    MURMEL_RETURN_IF_ERROR(merge_into(connection, id, spec, name));
  } else {
    MURMEL_ASSIGN_OR_RETURN(id, create_entity(connection, spec, name, key));
  }

  // INSERT OR IGNORE keeps existing mappings, so a key already pointing at another entity stays
  // there; the first entity to claim a key keeps it.
  MURMEL_ASSIGN_OR_RETURN(
      auto record,
      connection.prepare_cached(
          "INSERT OR IGNORE INTO entity_aliases (type, norm, entity_id) VALUES (?, ?, ?)"));
  for (const auto& alias_key : alias_keys) {
    record.bind_all(spec.type, alias_key, id);
    MURMEL_RETURN_IF_ERROR(record.run());
  }
  return id;
}

Result<std::int64_t> upsert_person(db::Connection& connection, std::string_view name) {
  return upsert_entity(connection, EntitySpec{.norm = std::nullopt,
                                              .type = "Person",
                                              .name = std::string(name),
                                              .aliases = {},
                                              .attrs = Json::object(),
                                              .origin = "rule"});
}

// Rooms are resolved by the fixed key "room:" + slug, and the title is also recorded as a
// normalized alias. Slug dev with title "Dev Team" records devteam and room:dev.
Result<std::int64_t> upsert_room(db::Connection& connection, std::string_view slug,
                                 std::string_view title) {
  return upsert_entity(connection, EntitySpec{.norm = "room:" + std::string(slug),
                                              .type = "Room",
                                              .name = std::string(title),
                                              .aliases = {std::string(title)},
                                              .attrs = Json{{"slug", std::string(slug)}},
                                              .origin = "rule"});
}

Result<std::optional<std::int64_t>> upsert_relation(db::Connection& connection, std::int64_t src,
                                                    std::string_view type, std::int64_t dst,
                                                    double confidence,
                                                    const std::optional<Json>& attrs,
                                                    std::string_view origin) {
  // Self-loops are refused without writing anything, and nullopt tells the caller so.
  if (src == dst) return std::nullopt;
  // NaN carries no confidence at all; the column may not hold it.
  confidence = std::isnan(confidence) ? 0.0 : std::clamp(confidence, 0.0, 1.0);
  const std::string attrs_text = attrs ? dump_compact(*attrs) : "{}";
  // On a repeat of (src, type, dst) the higher confidence wins and attrs are merged with
  // json_patch, where a null value deletes that key. Origin is not updated, so a relation keeps
  // the origin of its first insert.
  MURMEL_ASSIGN_OR_RETURN(
      auto insert,
      connection.prepare_cached("INSERT INTO relations (src, type, dst, attrs, confidence, origin) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                                "ON CONFLICT(src, type, dst) DO UPDATE SET "
                                "confidence = max(relations.confidence, excluded.confidence), "
                                "attrs = json_patch(relations.attrs, excluded.attrs)"));
  insert.bind_all(src, type, dst, attrs_text, confidence, origin);
  MURMEL_RETURN_IF_ERROR(insert.run());
  // The id is read back because SQLite's last_insert_rowid does not change when the DO UPDATE
  // branch runs.
  MURMEL_ASSIGN_OR_RETURN(
      auto read,
      connection.prepare_cached("SELECT id FROM relations WHERE src = ? AND type = ? AND dst = ?"));
  read.bind_all(src, type, dst);
  MURMEL_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return std::nullopt;
  return read.column_int(0);
}

Status add_entity_evidence(db::Connection& connection, std::int64_t entity_id,
                           std::int64_t message_id) {
  // With the partial unique indexes, OR IGNORE makes repeated evidence for the same owner and
  // message a no-op.
  return insert_evidence(connection,
                         "INSERT OR IGNORE INTO evidence (entity_id, message_id) VALUES (?, ?)",
                         entity_id, message_id);
}

Status add_relation_evidence(db::Connection& connection, std::int64_t relation_id,
                             std::int64_t message_id) {
  return insert_evidence(connection,
                         "INSERT OR IGNORE INTO evidence (relation_id, message_id) VALUES (?, ?)",
                         relation_id, message_id);
}

// Returns 0 both when no marker exists and when any step fails, so a failure reads as "start from
// the beginning".
std::int64_t get_graph_progress(db::Connection& connection, std::int64_t room_id,
                                std::string_view origin) {
  auto read = connection.prepare_cached(
      "SELECT last_message_id FROM graph_progress WHERE room_id = ? AND origin = ?");
  if (!read) return 0;
  read->bind_all(room_id, origin);
  auto found = read->step();
  if (!found || !*found) return 0;
  return read->column_int(0);
}

// Overwrites unconditionally, so a marker can also be moved backwards.
Status set_graph_progress(db::Connection& connection, std::int64_t room_id, std::string_view origin,
                          std::int64_t last_message_id) {
  MURMEL_ASSIGN_OR_RETURN(
      auto write, connection.prepare_cached(
                      "INSERT INTO graph_progress (room_id, origin, last_message_id) "
                      "VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(room_id, origin) DO UPDATE SET "
                      "last_message_id = excluded.last_message_id, updated_at = datetime('now')"));
  write.bind_all(room_id, origin, last_message_id);
  return write.run();
}

// removed_relations counts only relations of origin 'llm'; rule relations removed later for
// touching AI entities are not counted. removed_entities counts the AI entities.
Result<AiGraphReset> reset_ai_graph(const std::filesystem::path& data_folder) {
  MURMEL_ASSIGN_OR_RETURN(auto connection, open_graph(data_folder));
  AiGraphReset reset;
  MURMEL_RETURN_IF_ERROR(connection.exec(
      "DELETE FROM evidence WHERE relation_id IN (SELECT id FROM relations WHERE origin = 'llm')"));
  MURMEL_ASSIGN_OR_RETURN(reset.removed_relations,
                          exec_changes(connection, "DELETE FROM relations WHERE origin = 'llm'"));
  MURMEL_RETURN_IF_ERROR(connection.exec(
      "DELETE FROM evidence WHERE entity_id IN (SELECT id FROM entities WHERE origin = 'llm')"));
  // The rule-made relations that touch an AI-made entity go with it below. The rules would make
  // them again from the same messages (a member first named by the model is still a member), so
  // the rooms they came from are read again by the next rule run, and the whole-archive marker
  // lets that run start.
  MURMEL_ASSIGN_OR_RETURN(
      const std::int64_t unread_rooms,
      exec_changes(connection,
                   "DELETE FROM graph_progress WHERE origin = 'rule' AND room_id IN ("
                   "SELECT DISTINCT m.room_id FROM relations r "
                   "JOIN evidence ev ON ev.relation_id = r.id "
                   "JOIN messages m ON m.id = ev.message_id WHERE r.origin = 'rule' AND "
                   "(r.src IN (SELECT id FROM entities WHERE origin = 'llm') "
                   "OR r.dst IN (SELECT id FROM entities WHERE origin = 'llm')))"));
  // Room 0 is the whole-archive rule marker; it is dropped only when some room was rewound.
  if (unread_rooms > 0) {
    MURMEL_RETURN_IF_ERROR(
        connection.exec("DELETE FROM graph_progress WHERE origin = 'rule' AND room_id = 0"));
  }
  // This must come after the rewind above, because that query finds the rooms through these
  // relations and their evidence.
  MURMEL_RETURN_IF_ERROR(connection.exec(
      "DELETE FROM relations WHERE src IN (SELECT id FROM entities WHERE origin = 'llm') "
      "OR dst IN (SELECT id FROM entities WHERE origin = 'llm')"));
  MURMEL_RETURN_IF_ERROR(
      connection.exec("DELETE FROM entity_aliases WHERE entity_id IN (SELECT id FROM entities "
                      "WHERE origin = 'llm')"));
  MURMEL_ASSIGN_OR_RETURN(reset.removed_entities,
                          exec_changes(connection, "DELETE FROM entities WHERE origin = 'llm'"));
  // Clearing every AI marker makes the next AI run read all rooms again.
  MURMEL_RETURN_IF_ERROR(connection.exec("DELETE FROM graph_progress WHERE origin = 'llm'"));
  return reset;
}

}  // namespace murmel
