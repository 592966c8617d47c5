#pragma once
// Lookups in the context graph for other modules: entities by a word, and an entity's evidence
// and facts among the messages of chosen rooms. They read the caller's connection, inside whatever
// read it holds.

#include <cstdint>
#include <string>
#include <vector>

#include "archive/sqlite.h"
#include "common/result.h"

namespace murmel {

// Whether the archive holds the graph's tables (an archive no graph operation has opened does not).
Result<bool> has_graph(db::Connection& connection);

// The lowest ids, at most 8, of the entities with `word` in their name (LIKE) or in one of their
// alias keys (normalized as a name of no type).
Result<std::vector<std::int64_t>> entities_matching(db::Connection& connection,
                                                    const std::string& word);

// A relation of an entity written out: src -type-> dst.
struct GraphFact {
  std::string src_name;
  std::string src_type;
  std::string type;
  std::string dst_name;
  std::string dst_type;
};

// A message that supports an entity: weight 1.5 when it is evidence of the entity itself, 0.8 when
// of one of its relations.
struct WeightedMessage {
  std::int64_t message_id = 0;
  double weight = 0;
};

// An entity's evidence and facts restricted to the messages of some rooms, through statements
// prepared once for those rooms.
class RoomGraphLookups {
 public:
  static Result<RoomGraphLookups> prepare(db::Connection& connection,
                                          std::vector<std::int64_t> room_ids);

  // At most 60 of the entity's evidence messages in the rooms: its own first, then its
  // relations'.
  Result<std::vector<WeightedMessage>> evidence(std::int64_t entity_id);
  // At most 20 distinct relations of the entity (either end) with evidence in the rooms.
  Result<std::vector<GraphFact>> facts(std::int64_t entity_id);

 private:
  RoomGraphLookups(std::vector<std::int64_t> room_ids, db::Statement evidence, db::Statement facts)
      : room_ids_(std::move(room_ids)), evidence_(std::move(evidence)), facts_(std::move(facts)) {}
  std::vector<std::int64_t> room_ids_;
  db::Statement evidence_;
  db::Statement facts_;
};

}  // namespace murmel
