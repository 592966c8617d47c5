/*
 * Answers the graph's read queries from the archive database: a ranked view of the most connected
 * entities with the edges among them, a name and alias search, and one entity's detail with its
 * relations and evidence messages. Each public function hands read_graph an answer for when no
 * graph exists and a lambda that runs the matching query on a read-only connection inside one read
 * transaction. The view reads every relation's id and ends once and counts the candidates' degrees
 * in a PerEntity table. It ranks and cuts the candidates to the limit, then reuses that table to
 * mark the shown nodes and pick the edges whose two ends are both shown. Stored JSON and
 * confidences that cannot be represented become nulls.
 */
#include "graph/queries.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/database.h"
#include "archive/rooms.h"
#include "common/text.h"
#include "graph/store.h"

namespace murmel {
namespace {

// Caps for entity_detail: at most 300 relations are listed, the first 40 of them carry evidence
// with up to 3 messages each, and the entity's own evidence lists up to 30 messages.
constexpr std::int64_t kDetailRelations = 300;
constexpr std::size_t kRelationsWithEvidence = 40;
constexpr std::int64_t kRelationEvidence = 3;
constexpr std::int64_t kEntityEvidence = 30;

// Degree as a correlated subquery, spliced into the search's SELECT; a self-loop row satisfies
// both sides of the OR but COUNT(*) counts the row once, the same as the view's own count.
constexpr const char* kDegree =
    "(SELECT COUNT(*) FROM relations r WHERE r.src = e.id OR r.dst = e.id) AS degree ";

// Shared head of the evidence queries; evidence_messages appends the evidence join and a caller's
// WHERE, ORDER and LIMIT, and reads these six columns by position.
constexpr const char* kMessageColumns =
    "SELECT m.id, m.sent_at, m.sender, m.body, rm.slug, rm.title "
    "FROM messages m JOIN rooms rm ON rm.id = m.room_id ";

// Copies any range of string-like names into a JSON array in range order; used for the fixed
// entity and relation type lists.
Json string_list(const auto& names) {
  Json list = Json::array();
  for (std::string_view name : names) list.push_back(std::string(name));
  return list;
}

// Stored JSON that does not parse is reported as null rather than failing the request.
Json stored_json(const std::string& text) {
  return parse_json(text).value_or(Json(nullptr));
}

// JSON has no number for NaN or infinity, so such a confidence is written as null.
Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// The view answered before a graph exists; its counts have no llm_entities or llm_relations keys,
// unlike those built by graph_counts.
Json empty_view() {
  return Json{
      {"ok", true},
      {"nodes", Json::array()},
      {"edges", Json::array()},
      {"counts", {{"entities", 0}, {"relations", 0}, {"evidence", 0}, {"by_type", Json::object()}}},
      {"types", string_list(kEntityTypes)},
      {"relation_types", string_list(kRelationTypes)}};
}

Json empty_search() {
  return Json{{"ok", true}, {"count", 0}, {"entities", Json::array()}};
}

// Runs `read` on a read-only connection, or answers `before_graph` while there is no graph.
template <typename T, typename Read>
Result<T> read_graph(const std::filesystem::path& data_folder, T before_graph, Read read) {
  // With an error_code, exists returns false on a filesystem error, so such an error is answered
  // like a missing archive.
  std::error_code ec;
  if (!std::filesystem::exists(archive_path(data_folder), ec)) return before_graph;
  // Only an archive file that already exists reaches this point, and it is opened read-only.
  MURMEL_ASSIGN_OR_RETURN(auto connection, open_archive_readonly(data_folder));
  // One read transaction: the nodes, edges and counts of an answer come from one state of the
  // graph even while a rule run commits.
  MURMEL_ASSIGN_OR_RETURN(auto snapshot, db::Transaction::begin(connection, "BEGIN"));
  // Checked inside the transaction: an archive can exist before the graph tables do, and only the
  // entities table is tested for.
  MURMEL_ASSIGN_OR_RETURN(bool exists, connection.has_table("entities"));
  if (!exists) return before_graph;
  // `snapshot` stays in scope until read returns, so the whole answer is read under the one
  // transaction.
  return read(connection);
}

// Runs a single-row aggregate and returns its first column; COUNT(*) yields one row even on an
// empty table.
Result<std::int64_t> count(db::Connection& connection, const char* sql) {
  MURMEL_ASSIGN_OR_RETURN(auto statement, connection.prepare(sql));
  MURMEL_RETURN_IF_ERROR(statement.step());
  return statement.column_int(0);
}

// Whole-graph totals, unaffected by any view filter; by_type holds only types with at least one
// entity, so a graph of 2 Person and 2 Room entities gives {"Person":2,"Room":2} and no zero
// entries.
Result<Json> graph_counts(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(auto entities, count(connection, "SELECT COUNT(*) FROM entities"));
  MURMEL_ASSIGN_OR_RETURN(auto relations, count(connection, "SELECT COUNT(*) FROM relations"));
  MURMEL_ASSIGN_OR_RETURN(auto evidence, count(connection, "SELECT COUNT(*) FROM evidence"));
  MURMEL_ASSIGN_OR_RETURN(auto by_type_query,
                          connection.prepare("SELECT type, COUNT(*) FROM entities GROUP BY type"));
  Json by_type = Json::object();
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, by_type_query.step());
    if (!row) break;
    by_type[by_type_query.column_text(0)] = by_type_query.column_int(1);
  }
  MURMEL_ASSIGN_OR_RETURN(auto llm_entities,
                          count(connection, "SELECT COUNT(*) FROM entities WHERE origin = 'llm'"));
  MURMEL_ASSIGN_OR_RETURN(auto llm_relations,
                          count(connection, "SELECT COUNT(*) FROM relations WHERE origin = 'llm'"));
  return Json{{"entities", entities},         {"relations", relations},
              {"evidence", evidence},         {"by_type", std::move(by_type)},
              {"llm_entities", llm_entities}, {"llm_relations", llm_relations}};
}

// A relation's id and ends, all of which the (src, type, dst) index holds: reading them from the
// index alone is a fraction of a read of the table.
struct RelationEnds {
  std::int64_t id;
  std::int64_t src;
  std::int64_t dst;
};

// Reads every relation, not only those touching candidates: the degree pass needs all of them and
// the edge pass reuses the same vector, so relations are scanned once per view.
Result<std::vector<RelationEnds>> relation_ends(db::Connection& connection) {
  MURMEL_ASSIGN_OR_RETURN(auto scan, connection.prepare("SELECT id, src, dst FROM relations"));
  std::vector<RelationEnds> ends;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, scan.step());
    if (!row) break;
    ends.push_back({scan.column_int(0), scan.column_int(1), scan.column_int(2)});
  }
  return ends;
}

// The entities the view may show: all of them, those of `type`, and with `room_id` those with
// evidence in that room, their own or one of their relations'.
Result<std::vector<std::int64_t>> candidate_ids(db::Connection& connection,
                                                const std::optional<std::string>& type,
                                                std::optional<std::int64_t> room_id) {
  // The outer SELECT runs over entities, so each id appears once however many evidence rows place
  // it in the room; the UNIONs only decide membership. With ?2 bound NULL the room test is
  // skipped.
  MURMEL_ASSIGN_OR_RETURN(
      auto select,
      connection.prepare(
          "SELECT e.id FROM entities e "
          "WHERE (?1 IS NULL OR e.type = ?1) "
          "AND (?2 IS NULL OR e.id IN ("
          "SELECT ev.entity_id FROM evidence ev JOIN messages m ON m.id = ev.message_id "
          "WHERE m.room_id = ?2 AND ev.entity_id IS NOT NULL "
          "UNION SELECT r.src FROM relations r JOIN evidence ev ON ev.relation_id = r.id "
          "JOIN messages m ON m.id = ev.message_id WHERE m.room_id = ?2 "
          "UNION SELECT r.dst FROM relations r JOIN evidence ev ON ev.relation_id = r.id "
          "JOIN messages m ON m.id = ev.message_id WHERE m.room_id = ?2))"));
  select.bind(1, type);
  if (room_id) {
    select.bind(2, *room_id);
  } else {
    select.bind(2, nullptr);
  }
  std::vector<std::int64_t> ids;
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, select.step());
    if (!row) break;
    ids.push_back(select.column_int(0));
  }
  return ids;
}

// Numbers kept per candidate entity while a view is built. Entity ids are rowids and usually close
// together, so a flat array indexed by id - lowest is the common case; ids spread too thinly for
// that go through a hash map instead.
class PerEntity {
 public:
  // With no ids both storages stay empty: find then takes the flat branch, and no slot is below a
  // size of 0, so every id is turned away.
  explicit PerEntity(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    const auto [lowest, highest] = std::minmax_element(ids.begin(), ids.end());
    // Unsigned, so that the span of any two int64 ids neither overflows nor goes negative.
    const std::uint64_t span =
        static_cast<std::uint64_t>(*highest) - static_cast<std::uint64_t>(*lowest);
    // Flat mode when the span stays under about four slots per id plus 4096: ids 1..10 give span 9
    // < 4*10+4096 = 4136, so a 10-slot array with lowest_ = 1; the same ids times 1000003 give
    // span 9000027 and use the map.
    if (span < 4 * static_cast<std::uint64_t>(ids.size()) + 4096) {
      lowest_ = *lowest;
      values_.assign(static_cast<std::size_t>(span) + 1, 0);
      return;
    }
    sparse_.reserve(ids.size());
    // sparse_.size() is evaluated before the insertion, so each distinct id gets the next index
    // into values_.
    for (std::int64_t id : ids) sparse_.emplace(id, sparse_.size());
    values_.assign(sparse_.size(), 0);
  }

  // The value kept for `id`, or null when `id` is not one of the ids given.
  std::int64_t* find(std::int64_t id) {
    // An empty map marks flat mode; an id below lowest_ wraps to a huge unsigned slot and fails
    // the size test just as an id above the highest does.
    if (sparse_.empty()) {
      const std::uint64_t slot =
          static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(lowest_);
      return slot < values_.size() ? &values_[static_cast<std::size_t>(slot)] : nullptr;
    }
    const auto found = sparse_.find(id);
    return found == sparse_.end() ? nullptr : &values_[found->second];
  }

  // Zeroes the values but keeps the set of ids, so find still answers non-null for exactly the
  // same ids.
  void clear() { std::fill(values_.begin(), values_.end(), 0); }

 private:
  std::int64_t lowest_ = 0;
  std::vector<std::int64_t> values_;
  std::unordered_map<std::int64_t, std::size_t> sparse_;
};

Result<Json> graph_view(db::Connection& connection, const GraphFilter& filter) {
  // Limits below 1 become 1 and limits above kGraphViewMaxLimit become that maximum: 0 or -7 show
  // one node, 5000 shows 2000.
  const std::int64_t limit = std::clamp<std::int64_t>(filter.limit, 1, kGraphViewMaxLimit);
  std::optional<std::int64_t> room_id;
  // Binding -1 rather than leaving room_id empty keeps ?2 non-null, so the candidate query applies
  // its room test instead of skipping it.
  if (const auto& room = filter.room) {
    MURMEL_ASSIGN_OR_RETURN(const auto found,
                            resolve_room(connection, *room, RoomKeyReach::kSlugOrTitle));
    // An unknown room filters everything out instead of being ignored.
    room_id = found ? found->id : -1;
  }

  // Degrees are counted here from one pass over an index rather than by a subquery per entity,
  // which with tens of thousands of entities took most of a second.
  MURMEL_ASSIGN_OR_RETURN(auto ends, relation_ends(connection));
  MURMEL_ASSIGN_OR_RETURN(auto candidates, candidate_ids(connection, filter.type, room_id));
  PerEntity degree(candidates);
  // Only candidates have slots, so the end outside the filter is skipped while the candidate end
  // still gains a degree: a Person's degree counts its relations to entities of any type.
  for (const auto& end : ends) {
    if (auto* value = degree.find(end.src)) ++*value;
    if (end.dst == end.src) continue;  // a self-loop is one relation of its entity
    if (auto* value = degree.find(end.dst)) ++*value;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> ranked;  // (degree, id)
  ranked.reserve(candidates.size());
  // find cannot return null here, since every candidate was given a slot.
  for (std::int64_t id : candidates) ranked.emplace_back(*degree.find(id), id);
  // Most connected first, then by id.
  const auto shown = std::min<std::size_t>(ranked.size(), static_cast<std::size_t>(limit));
  // Only the first `shown` places are sorted. With the id tie-break the cut is fixed: degrees 4,
  // 3, 3, 2, 2 for ids 2, 1, 3, 4, 9 and limit 4 keep id 4 and drop id 9.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown),
                    ranked.end(), [](const auto& a, const auto& b) {
                      return a.first != b.first ? a.first > b.first : a.second < b.second;
                    });
  ranked.resize(shown);

  MURMEL_ASSIGN_OR_RETURN(
      auto node_query,
      connection.prepare("SELECT type, name, attrs, origin FROM entities WHERE id = ?1"));
  Json nodes = Json::array();
  // From here the table marks the nodes shown, for picking the edges among them.
  PerEntity& is_node = degree;
  // The degrees already live in `ranked`, so the table can be reset: ids outside the candidates
  // still find null, and candidates not shown stay 0.
  is_node.clear();
  for (const auto& [node_degree, id] : ranked) {
    // One prepared statement is reset and rebound for each node rather than prepared again.
    node_query.reset();
    node_query.bind(1, id);
    MURMEL_ASSIGN_OR_RETURN(bool found, node_query.step());
    if (!found) continue;  // cannot happen within the read transaction; skipped, not trusted
    *is_node.find(id) = 1;
    nodes.push_back(Json{{"id", id},
                         {"type", node_query.column_text(0)},
                         {"name", node_query.column_text(1)},
                         {"attrs", stored_json(node_query.column_text(2))},
                         {"origin", node_query.column_text(3)},
                         {"degree", node_degree}});
  }

  // The edges among the nodes are picked from the ends already read, and only those rows are read.
  std::vector<std::int64_t> edge_ids;
  for (const auto& end : ends) {
    const auto* src = is_node.find(end.src);
    const auto* dst = is_node.find(end.dst);
    // Both ends need a slot holding 1: an end outside the candidates finds null and a candidate
    // ranked out finds 0. A self-loop on a shown node passes.
    if (src && *src && dst && *dst) edge_ids.push_back(end.id);
  }
  // Sorting gives the edges in ascending relation id, whatever order the relations were scanned
  // in.
  std::sort(edge_ids.begin(), edge_ids.end());
  MURMEL_ASSIGN_OR_RETURN(
      auto edge_query,
      connection.prepare("SELECT src, type, dst, confidence, origin FROM relations WHERE id = ?1"));
  Json edges = Json::array();
  for (std::int64_t id : edge_ids) {
    edge_query.reset();
    edge_query.bind(1, id);
    MURMEL_ASSIGN_OR_RETURN(bool found, edge_query.step());
    if (!found) continue;
    edges.push_back(Json{{"id", id},
                         {"src", edge_query.column_int(0)},
                         {"type", edge_query.column_text(1)},
                         {"dst", edge_query.column_int(2)},
                         {"confidence", finite_or_null(edge_query.column_double(3))},
                         {"origin", edge_query.column_text(4)}});
  }

  // Counts are read last but under the same transaction, so they describe the same graph as the
  // nodes and edges.
  MURMEL_ASSIGN_OR_RETURN(Json counts, graph_counts(connection));
  return Json{{"ok", true},
              {"nodes", std::move(nodes)},
              {"edges", std::move(edges)},
              {"counts", std::move(counts)},
              {"types", string_list(kEntityTypes)},
              {"relation_types", string_list(kRelationTypes)}};
}

Result<Json> entity_search(db::Connection& connection, const EntityFilter& filter) {
  const std::int64_t limit = std::clamp<std::int64_t>(filter.limit, 1, kEntitySearchMaxLimit);
  const auto& type = filter.type;
  std::optional<std::string> alias_pattern;
  std::optional<std::string> name_pattern;
  // Without q neither pattern is set, and the search then matches every entity of the type, up to
  // the limit.
  if (const auto& q = filter.q) {
    // Through the alias keys, case, spaces, punctuation and a Person's honorific do not matter.
    alias_pattern = "%" + normalize_name(type.value_or(""), *q) + "%";
    // Invalid UTF-8 is decoded lossily before trimming, so the name pattern is built from decoded
    // text.
    const std::string valid = is_valid_utf8(*q) ? *q : decode_utf8_lossy(*q);
    name_pattern = "%" + std::string(trim_unicode(valid)) + "%";
  }
  // ?2 is the alias pattern and ?3 the name pattern; the single ?2 IS NULL test stands for both,
  // which holds because q sets both patterns or neither.
  MURMEL_ASSIGN_OR_RETURN(
      auto search,
      connection.prepare(
          std::string("SELECT e.id, e.type, e.name, e.aliases, e.attrs, e.origin, ") + kDegree +
          "FROM entities e "
          "WHERE (?1 IS NULL OR e.type = ?1) "
          "AND (?2 IS NULL OR e.name LIKE ?3 OR e.id IN "
          "(SELECT entity_id FROM entity_aliases WHERE norm LIKE ?2)) "
          "ORDER BY degree DESC, e.name LIMIT ?4"));
  search.bind_all(type, alias_pattern, name_pattern, limit);
  Json entities = Json::array();
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, search.step());
    if (!row) break;
    entities.push_back(Json{{"id", search.column_int(0)},
                            {"type", search.column_text(1)},
                            {"name", search.column_text(2)},
                            {"aliases", stored_json(search.column_text(3))},
                            {"attrs", stored_json(search.column_text(4))},
                            {"origin", search.column_text(5)},
                            {"degree", search.column_int(6)}});
  }
  // count is the number of rows returned under the limit, not the number of matches: a limit of 7
  // gives 7 even when more entities match.
  const auto found = static_cast<std::int64_t>(entities.size());
  return Json{{"ok", true}, {"count", found}, {"entities", std::move(entities)}};
}

// where_and_order must use ?1 for the owning relation or entity id and ?2 for the row limit, the
// two values bound below.
Result<Json> evidence_messages(db::Connection& connection, const std::string& where_and_order,
                               std::int64_t owner, std::int64_t limit) {
  MURMEL_ASSIGN_OR_RETURN(
      auto query,
      connection.prepare(std::string(kMessageColumns) +
                         "JOIN evidence ev ON ev.message_id = m.id " + where_and_order));
  query.bind_all(owner, limit);
  Json messages = Json::array();
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, query.step());
    if (!row) break;
    // A message without sent_at reads as JSON null rather than as empty text.
    messages.push_back(
        Json{{"id", query.column_int(0)},
             {"sent_at", query.column_is_null(1) ? Json(nullptr) : Json(query.column_text(1))},
             {"sender", query.column_text(2)},
             {"body", query.column_text(3)},
             {"slug", query.column_text(4)},
             {"room", query.column_text(5)}});
  }
  return messages;
}

Result<std::optional<Json>> entity_detail(db::Connection& connection, std::int64_t id) {
  MURMEL_ASSIGN_OR_RETURN(
      auto read, connection.prepare("SELECT id, type, name, aliases, attrs, origin, created_at, "
                                    "updated_at FROM entities WHERE id = ?"));
  read.bind(1, id);
  MURMEL_ASSIGN_OR_RETURN(bool found, read.step());
  // An unknown id is an empty answer, not an error; the wrapper passes it on as nullopt.
  if (!found) return std::optional<Json>();

  // ?1 is the entity and the CASE picks the far end, so each relation appears once: 'out' when the
  // entity is the source. A self-loop is 'out', with the entity itself as `other`.
  MURMEL_ASSIGN_OR_RETURN(
      auto relations_query,
      connection.prepare("SELECT r.id, r.type, r.confidence, r.attrs, r.origin, "
                         "CASE WHEN r.src = ?1 THEN 'out' ELSE 'in' END, "
                         "o.id, o.type, o.name, "
                         "(SELECT COUNT(*) FROM evidence ev WHERE ev.relation_id = r.id) "
                         "FROM relations r JOIN entities o ON o.id = "
                         "CASE WHEN r.src = ?1 THEN r.dst ELSE r.src END "
                         "WHERE r.src = ?1 OR r.dst = ?1 "
                         "ORDER BY r.confidence DESC, r.id LIMIT ?2"));
  // Ordered by confidence and then id, so relations with equal confidence come in id order.
  relations_query.bind_all(id, kDetailRelations);
  Json relations = Json::array();
  for (;;) {
    MURMEL_ASSIGN_OR_RETURN(bool row, relations_query.step());
    if (!row) break;
    Json item{{"id", relations_query.column_int(0)},
              {"type", relations_query.column_text(1)},
              {"confidence", finite_or_null(relations_query.column_double(2))},
              {"attrs", stored_json(relations_query.column_text(3))},
              {"origin", relations_query.column_text(4)},
              {"direction", relations_query.column_text(5)},
              {"other",
               {{"id", relations_query.column_int(6)},
                {"type", relations_query.column_text(7)},
                {"name", relations_query.column_text(8)}}},
              {"evidence_count", relations_query.column_int(9)}};
    // Only the first kRelationsWithEvidence items get an `evidence` key at all; later ones keep
    // evidence_count only. The listed messages are each relation's oldest by message id.
    if (relations.size() < kRelationsWithEvidence) {
      MURMEL_ASSIGN_OR_RETURN(
          item["evidence"],
          evidence_messages(connection, "WHERE ev.relation_id = ?1 ORDER BY m.id LIMIT ?2",
                            item["id"].get<std::int64_t>(), kRelationEvidence));
    }
    relations.push_back(std::move(item));
  }
  // The entity's own evidence lists the newest messages first, the opposite of the relations'
  // oldest-first lists.
  MURMEL_ASSIGN_OR_RETURN(
      Json evidence,
      evidence_messages(connection, "WHERE ev.entity_id = ?1 ORDER BY m.id DESC LIMIT ?2", id,
                        kEntityEvidence));
  // Each statement keeps its own row, so `read` is still on the entity's row after the other
  // queries ran, and its columns are taken only here.
  Json entity{{"id", read.column_int(0)},
              {"type", read.column_text(1)},
              {"name", read.column_text(2)},
              {"aliases", stored_json(read.column_text(3))},
              {"attrs", stored_json(read.column_text(4))},
              {"origin", read.column_text(5)},
              {"created_at", read.column_text(6)},
              {"updated_at", read.column_text(7)},
              {"relations", std::move(relations)},
              {"evidence", std::move(evidence)}};
  return std::optional<Json>(Json{{"ok", true}, {"entity", std::move(entity)}});
}

}  // namespace

// The empty view is built on every call, even when the graph exists; read_graph's T is Json here.
Result<Json> graph_view(const std::filesystem::path& data_folder, const GraphFilter& filter) {
  return read_graph(data_folder, empty_view(),
                    [&](db::Connection& connection) { return graph_view(connection, filter); });
}

Result<Json> find_entities(const std::filesystem::path& data_folder, const EntityFilter& filter) {
  return read_graph(data_folder, empty_search(),
                    [&](db::Connection& connection) { return entity_search(connection, filter); });
}

Result<std::optional<Json>> entity_detail(const std::filesystem::path& data_folder,
                                          std::int64_t id) {
  // Before the graph exists the answer is nullopt, the same as for an unknown id.
  return read_graph(data_folder, std::optional<Json>(),
                    [&](db::Connection& connection) { return entity_detail(connection, id); });
}

Result<bool> has_graph(const std::filesystem::path& data_folder) {
  // The lambda runs only once the archive exists, has been opened and has the entities table, so
  // its true means exactly that.
  return read_graph(data_folder, false, [](db::Connection&) -> Result<bool> { return true; });
}

}  // namespace murmel
