/*
 * Answers graph questions with SQL over the caller's connection. has_graph checks for the entities
 * table. entities_matching looks for a word in alias keys and in names. RoomGraphLookups prepares
 * two statements once for a fixed list of rooms; evidence() and facts() rebind only the entity id
 * and the rooms on each call, and reset afterwards so the object can be asked again.
 */
#include "graph/lookups.h"

#include "graph/store.h"

namespace murmel {

// step() gives true exactly when sqlite_master has a row for a table named entities.
Result<bool> has_graph(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(
      auto check,
      connection.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='entities'"));
  return check.step();
}

Result<std::vector<std::int64_t>> entities_matching(db::Connection& connection,
                                                    const std::string& word) {
  // The lowest ids, in the order the union gives them anyway; said outright, SQLite walks the
  // entities in id order and stops at the eighth instead of matching every name.
  MURMEL_ASSIGN_OR_RETURN(
      auto entities,
      connection.prepare("SELECT entity_id FROM entity_aliases WHERE norm LIKE ?1 "
                         "UNION SELECT id FROM entities WHERE name LIKE ?2 ORDER BY 1 LIMIT 8"));
  // ?1 is the word normalized as an untyped name and matched against alias keys; ?2 is the raw
  // word matched against names. So "신규앱" finds "신규 앱" through its blank-free alias key.
  entities.bind_all("%" + normalize_name("", word) + "%", "%" + word + "%");
  std::vector<std::int64_t> ids;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, entities.step());
    if (!row) break;
    // ORDER BY 1 has already sorted the ids in ascending order.
    ids.push_back(entities.column_int(0));
  }
  return ids;
}

Result<RoomGraphLookups> RoomGraphLookups::prepare(db::Connection& connection,
                                                   std::vector<std::int64_t> room_ids) {
  // The room list starts at parameter 2 because ?1 is the entity id. Both halves of each query
  // reuse the same numbered parameters, so one set of bindings serves both.
  const std::string in_rooms = "m.room_id IN (" + db::placeholders(2, room_ids.size()) + ")";
  // UNION ALL keeps duplicates: one message can come back twice, once at 1.5 as the entity's own
  // evidence and once at 0.8 for a relation. LIMIT 60 caps the whole union.
  MURMEL_ASSIGN_OR_RETURN(
      auto evidence, connection.prepare("SELECT ev.message_id, 1.5 FROM evidence ev "
                                        "JOIN messages m ON m.id = ev.message_id "
                                        "WHERE ev.entity_id = ?1 AND " +
                                        in_rooms +
                                        " UNION ALL SELECT ev.message_id, 0.8 FROM relations r "
                                        "JOIN evidence ev ON ev.relation_id = r.id "
                                        "JOIN messages m ON m.id = ev.message_id "
                                        "WHERE (r.src = ?1 OR r.dst = ?1) AND " +
                                        in_rooms + " LIMIT 60"));
  // DISTINCT folds the one row per supporting message into one row per fact. The columns are src
  // name, relation type, dst name, src type, dst type.
  MURMEL_ASSIGN_OR_RETURN(
      auto facts,
      connection.prepare("SELECT DISTINCT s.name, r.type, d.name, s.type, d.type FROM relations r "
                         "JOIN entities s ON s.id = r.src JOIN entities d ON d.id = r.dst "
                         "JOIN evidence ev ON ev.relation_id = r.id "
                         "JOIN messages m ON m.id = ev.message_id "
                         "WHERE (r.src = ?1 OR r.dst = ?1) AND " +
                         in_rooms + " LIMIT 20"));
  // The number of rooms is baked into the prepared SQL, so the ids are kept to rebind on every
  // call.
  return RoomGraphLookups(std::move(room_ids), std::move(evidence), std::move(facts));
}

Result<std::vector<WeightedMessage>> RoomGraphLookups::evidence(std::int64_t entity_id) {
  evidence_.reset();
  evidence_.bind(1, entity_id);
  db::bind_ids(evidence_, 2, room_ids_);
  std::vector<WeightedMessage> messages;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, evidence_.step());
    if (!row) break;
    messages.push_back(WeightedMessage{evidence_.column_int(0), evidence_.column_double(1)});
  }
  // Resetting after the last row leaves the statement ready for the next call.
  evidence_.reset();
  return messages;
}

Result<std::vector<GraphFact>> RoomGraphLookups::facts(std::int64_t entity_id) {
  facts_.reset();
  facts_.bind(1, entity_id);
  db::bind_ids(facts_, 2, room_ids_);
  std::vector<GraphFact> facts;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, facts_.step());
    if (!row) break;
    // Puts the SELECT columns 0, 3, 1, 2, 4 into GraphFact's field order: src_name, src_type,
    // type, dst_name, dst_type.
    facts.push_back(GraphFact{facts_.column_text(0), facts_.column_text(3), facts_.column_text(1),
                              facts_.column_text(2), facts_.column_text(4)});
  }
  facts_.reset();
  return facts;
}

}  // namespace murmel
