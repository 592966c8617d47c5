#pragma once
// Read operations over the context graph, shared by the read API (/api/v1/graph...) and the MCP
// tools get_graph, query_entities and get_entity.
//
// Documents (keys in this order):
//   /api/v1/graph?type&room&limit (default 400, 1–2000):
//     {"ok", "nodes": [{id, type, name, attrs, origin, degree}],
//      "edges": [{id, src, type, dst, confidence, origin}] (both ends among the nodes),
//      "counts": {entities, relations, evidence, by_type, llm_entities, llm_relations},
//      "types", "relation_types"}; nodes most connected first.
//   /api/v1/graph/entities?type&q&limit (default 100, 1–500):
//     {"ok", "count", "entities": [{id, type, name, aliases, attrs, origin, degree}]}
//   /api/v1/graph/entities/{id}:
//     {"ok", "entity": {id, type, name, aliases, attrs, origin, created_at, updated_at,
//      relations: [{id, type, confidence, attrs, origin, direction, other: {id, type, name},
//                   evidence_count, evidence (first 40 items only)}],
//      evidence: [message]}}; message = {id, sent_at, sender, body, slug, room}
// Errors: 400 bad_id, 404 entity_not_found, 404 not_found, 500 with the database's message.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/queries.h"

namespace murmel {

// Name/value pairs as they arrived; the first occurrence of a name counts, empty values of type,
// room and q count as absent.
using GraphQuery = std::vector<std::pair<std::string, std::string>>;

// Dispatches on `path` (exact): "/api/v1/graph", "/api/v1/graph/entities",
// "/api/v1/graph/entities/<id>"; any other path is 404 not_found. Opens the archive read-only for
// the request and never creates it; before the graph exists the answers are empty (200) or 404
// entity_not_found for a detail.
HttpAnswer graph_request(const std::filesystem::path& data_folder, std::string_view path,
                         const GraphQuery& query);

}  // namespace murmel
