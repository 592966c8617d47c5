#pragma once
// Read operations over the context graph: the view, the entity search and the entity detail. The
// read API (/api/v1/graph...) and the MCP tools get_graph, query_entities and get_entity answer
// with these documents as they stand; turning their own inputs (query text, tool arguments) into
// filters and their failures into statuses is theirs, so this layer knows no transport.
//
// Documents (keys in this order):
//   graph_view:
//     {"ok", "nodes": [{id, type, name, attrs, origin, degree}],
//      "edges": [{id, src, type, dst, confidence, origin}] (both ends among the nodes),
//      "counts": {entities, relations, evidence, by_type, llm_entities, llm_relations},
//      "types", "relation_types"}; nodes most connected first; counts cover the whole graph.
//   find_entities:
//     {"ok", "count", "entities": [{id, type, name, aliases, attrs, origin, degree}]}
//   entity_detail:
//     {"ok", "entity": {id, type, name, aliases, attrs, origin, created_at, updated_at,
//      relations: [{id, type, confidence, attrs, origin, direction, other: {id, type, name},
//                   evidence_count, evidence (first 40 items only)}],
//      evidence: [message]}}; message = {id, sent_at, sender, body, slug, room}
// Stored attrs or aliases that are not valid JSON read as null rather than failing.
//
// Every call opens the archive read-only for itself, never creates it, and reads in one
// transaction, so a rule run committing meanwhile is seen whole or not at all. Before the graph
// exists (no database, or no graph tables) the view and the search answer their empty documents
// and the detail finds no entity. Errors returned: the database's message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace murmel {

inline constexpr std::int64_t kGraphViewDefaultLimit = 400;
inline constexpr std::int64_t kGraphViewMaxLimit = 2000;
inline constexpr std::int64_t kEntitySearchDefaultLimit = 100;
inline constexpr std::int64_t kEntitySearchMaxLimit = 500;

// The error code with which readers report an entity that entity_detail did not find.
inline constexpr std::string_view kEntityNotFound = "entity_not_found";

// Filters are taken as given: an empty text is a value that matches nothing, not "absent".
struct GraphFilter {
  std::optional<std::string> type;  // exactly this entity type
  // A room by exact slug or title: entities with evidence in its messages, directly or through
  // one of their relations. A key naming no room leaves no nodes.
  std::optional<std::string> room;
  std::int64_t limit = kGraphViewDefaultLimit;  // clamped to 1–kGraphViewMaxLimit
};

struct EntityFilter {
  std::optional<std::string> type;  // exactly this entity type
  // A part of the name (trimmed; SQLite LIKE), or of an alias key (normalize_name with `type`,
  // so case, spaces, punctuation and a Person's honorific do not matter).
  std::optional<std::string> q;
  std::int64_t limit = kEntitySearchDefaultLimit;  // clamped to 1–kEntitySearchMaxLimit
};

Result<Json> graph_view(const std::filesystem::path& data_folder, const GraphFilter& filter);

Result<Json> find_entities(const std::filesystem::path& data_folder, const EntityFilter& filter);

// nullopt when no entity has `id` (always so before the graph exists).
Result<std::optional<Json>> entity_detail(const std::filesystem::path& data_folder,
                                          std::int64_t id);

// Whether the graph has been built: false without a database or without the graph tables.
Result<bool> has_graph(const std::filesystem::path& data_folder);

}  // namespace murmel
