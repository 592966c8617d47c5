#include <string>

#include "service/read_api.h"

namespace murmel {
namespace {

// The document as served on the default port; every `127.0.0.1:8765` is rewritten to the live
// port on each request.
constexpr const char* kTemplate = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "Murmel Local Read API",
    "version": "0.5.0",
    "description": "127.0.0.1 only. Other agents read rooms/messages/schedule and the context graph from the user-controlled local DB — not from Kakao Talk's encrypted store. The same data is available without the app via the `murmel` CLI and its stdio MCP server (`murmel mcp`)."
  },
  "servers": [{"url": "http://127.0.0.1:8765"}],
  "paths": {
    "/api/v1/health": {
      "get": {"summary": "Liveness + product identity", "responses": {"200": {"description": "OK"}}}
    },
    "/api/v1/rooms": {
      "get": {"summary": "List accumulated chat rooms", "responses": {"200": {"description": "Room list"}}}
    },
    "/api/v1/rooms/{slug}/messages": {
      "get": {
        "summary": "Read messages for a room (newest first)",
        "parameters": [
          {"name": "slug", "in": "path", "required": true, "schema": {"type": "string"}},
          {"name": "limit", "in": "query", "schema": {"type": "integer", "default": 50}},
          {"name": "before_id", "in": "query", "schema": {"type": "integer"}},
          {"name": "since", "in": "query", "schema": {"type": "string"}, "description": "Message id (digits) or 'YYYY-MM-DD[ HH:MM]' lower bound on sent_at"}
        ],
        "responses": {"200": {"description": "Messages"}}
      }
    },
    "/api/v1/new": {
      "get": {
        "summary": "New items since a cursor: exported messages (source=export) and notification previews (source=notification, truncated)",
        "description": "Without `since`, the named consumer's saved cursor is used and advanced (unless peek=1); the first call returns the most recent `limit` items. Response `cursor` resumes the next call.",
        "parameters": [
          {"name": "consumer", "in": "query", "schema": {"type": "string"}, "description": "Agent name for a saved cursor (letters, digits, -_.). Defaults to 'default' when `since` is absent."},
          {"name": "since", "in": "query", "schema": {"type": "string"}, "description": "Cursor 'm<message id>.n<notification id>' or a bare message id"},
          {"name": "limit", "in": "query", "schema": {"type": "integer", "default": 100, "maximum": 1000}},
          {"name": "peek", "in": "query", "schema": {"type": "integer", "enum": [0, 1]}, "description": "1 = don't move the saved cursor"}
        ],
        "responses": {
          "200": {"description": "{ok, consumer, since, cursor, count, has_more, items:[{source, id, room, sender, sent_at|received_at, body|preview, ...}]}"},
          "400": {"description": "Bad cursor or consumer name"}
        }
      }
    },
    "/api/v1/schedule": {
      "get": {
        "summary": "Schedule / todo candidates from DB",
        "parameters": [
          {"name": "limit", "in": "query", "schema": {"type": "integer", "default": 30}},
          {"name": "room", "in": "query", "schema": {"type": "string"}}
        ],
        "responses": {"200": {"description": "Candidates"}}
      }
    },
    "/api/v1/search": {
      "get": {
        "summary": "Full-text search over accumulated messages",
        "parameters": [
          {"name": "q", "in": "query", "required": true, "schema": {"type": "string"}},
          {"name": "room", "in": "query", "schema": {"type": "string"}},
          {"name": "limit", "in": "query", "schema": {"type": "integer", "default": 100}}
        ],
        "responses": {"200": {"description": "Matching messages"}}
      }
    },
    "/api/v1/stats": {
      "get": {"summary": "DB summary counts", "responses": {"200": {"description": "Stats"}}}
    },
    "/api/v1/graph": {
      "get": {
        "summary": "Context graph: most connected entities and the relations among them",
        "description": "Entity types: Person, Room, Organization, Project, Event, Task, Place, Decision, Topic. Relation types: member_of, mentions, assigned_to, due_on, scheduled_at, located_at, decided, related_to, works_on, part_of, attends, owns. origin is 'rule' (built locally without AI) or 'llm' (AI extraction of rooms the user chose). Read-only.",
        "parameters": [
          {"name": "type", "in": "query", "schema": {"type": "string"}, "description": "Only this entity type"},
          {"name": "room", "in": "query", "schema": {"type": "string"}, "description": "Room slug or title: entities backed by messages of that room"},
          {"name": "limit", "in": "query", "schema": {"type": "integer", "default": 400, "maximum": 2000}}
        ],
        "responses": {"200": {"description": "{nodes: [{id, type, name, attrs, origin, degree}], edges: [{id, src, type, dst, confidence, origin}], counts}"}}
      }
    },
    "/api/v1/graph/entities": {
      "get": {
        "summary": "Search entities by type and name/alias",
        "parameters": [
          {"name": "type", "in": "query", "schema": {"type": "string"}},
          {"name": "q", "in": "query", "schema": {"type": "string"}, "description": "Name or alias (normalized: case, spaces, honorifics such as 님/씨 ignored)"},
          {"name": "limit", "in": "query", "schema": {"type": "integer", "default": 100, "maximum": 500}}
        ],
        "responses": {"200": {"description": "{count, entities: [{id, type, name, aliases, attrs, origin, degree}]}"}}
      }
    },
    "/api/v1/graph/entities/{id}": {
      "get": {
        "summary": "One entity with its neighbours and evidence messages",
        "parameters": [
          {"name": "id", "in": "path", "required": true, "schema": {"type": "integer"}}
        ],
        "responses": {
          "200": {"description": "{entity: {id, type, name, aliases, attrs, origin, relations: [{type, direction, confidence, origin, other: {id, type, name}, evidence: [message]}], evidence: [message]}}; message = {id, sent_at, sender, body, slug, room}"},
          "404": {"description": "Unknown entity"}
        }
      }
    }
  }
})json";

}  // namespace

Json openapi_document(std::uint16_t port) {
  // Copies the template into a mutable string, because the replacements below edit it in place and
  // may change its length.
  std::string text = kTemplate;
  const std::string from = "127.0.0.1:8765";
  const std::string to = "127.0.0.1:" + std::to_string(port);
  // Each search resumes just past the text inserted last, not at its start, so the replacement is
  // never scanned again. For port 8765 the replacement equals the searched text. Searching again
  // from `at` would find it at the same place forever, but resuming at at + 14 moves on and ends
  // the loop. For port 80 the next search starts at at + 12, right after the shorter insertion.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    // The string's length may change here, so later offsets are always taken from the edited text
    // and never from the template.
    text.replace(at, from.size(), to);
  }
  // The rewritten text is parsed again rather than patching a parsed tree. This way one string
  // rewrite covers every place the default authority appears in the template.
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace murmel
