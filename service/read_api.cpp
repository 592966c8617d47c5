#include "service/read_api.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "archive/feed.h"
#include "archive/inbox.h"
#include "archive/queries.h"
#include "common/text.h"
#include "graph/queries.h"
#include "graph/schedule.h"

namespace murmel {
namespace {

constexpr std::string_view kRoomsPrefix = "/api/v1/rooms/";
constexpr std::string_view kMessagesSuffix = "/messages";
// Everything under it, /api/v1/graphx included, is answered by graph_request.
constexpr std::string_view kGraphPrefix = "/api/v1/graph";
constexpr std::string_view kGraphPath = "/api/v1/graph";
constexpr std::string_view kEntitiesPath = "/api/v1/graph/entities";
constexpr std::string_view kEntityPrefix = "/api/v1/graph/entities/";

std::int64_t int_param(const QueryPairs& query, std::string_view name, std::int64_t fallback) {
  auto text = query_param(query, name);
  if (!text) return fallback;
  return parse_int(*text).value_or(fallback);
}

// A filter value: present and not empty.
std::optional<std::string> filter_param(const QueryPairs& query, std::string_view name) {
  auto value = query_param(query, name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// A document read from the archive, or the database's message as a server error.
ServiceResponse document_response(const Result<Json>& document) {
  if (!document) return error_response(500, document.error());
  return json_response(200, *document);
}

Json health(const std::filesystem::path& data_folder) {
  return Json{{"ok", true},
              {"product", "murmel"},
              {"version", kProductVersion},
              {"bind", "127.0.0.1"},
              {"positioning", "local bridge for other agents — reads only what the user exported"},
              {"inbox", path_text(inbox_folder(data_folder))}};
}

ServiceResponse room_page(std::string_view path, const QueryPairs& query,
                          const std::filesystem::path& data_folder) {
  std::string slug = percent_decode(
      path.substr(kRoomsPrefix.size(), path.size() - kRoomsPrefix.size() - kMessagesSuffix.size()));
  std::optional<std::int64_t> before;
  if (auto text = query_param(query, "before_id")) before = parse_int(*text);
  auto page = room_messages(data_folder, slug, int_param(query, "limit", 50), before,
                            query_param(query, "since"));
  int status = 200;
  if (!page) {
    switch (page.error().error) {
      case RoomPageError::kDatabaseMissing:
      case RoomPageError::kRoomMissing:
        status = 404;
        break;
      case RoomPageError::kDatabaseFailed:
        status = 500;
        break;
    }
  }
  return json_response(status, room_messages_document(std::move(page)));
}

// One saving feed read per consumer at a time, from its read until its answer has been sent and
// its cursor saved: the consumer's next read, on any connection, starts from that cursor.
class ConsumerTurns {
 public:
  void take(const std::string& consumer) {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return !busy_.contains(consumer); });
    busy_.insert(consumer);
  }
  void give_back(const std::string& consumer) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(consumer);
    }
    free_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::set<std::string> busy_;
};

ConsumerTurns& consumer_turns() {
  static ConsumerTurns turns;
  return turns;
}

ServiceResponse feed(const QueryPairs& query, const std::filesystem::path& data_folder) {
  const auto peek_text = query_param(query, "peek");
  const bool peek = peek_text && (*peek_text == "1" || *peek_text == "true");
  const auto consumer = query_param(query, "consumer");
  const bool saving = consumer && !peek;
  if (saving) consumer_turns().take(*consumer);
  auto read = std::make_shared<FeedRead>(read_feed_uncommitted(
      data_folder, query_param(query, "since"), consumer, int_param(query, "limit", 100), peek));
  const int status = read->document.value("ok", false) ? 200 : 400;
  ServiceResponse response = json_response(status, read->document);
  if (!saving) return response;
  if (!read->consumer) {
    consumer_turns().give_back(*consumer);
    return response;
  }
  response.after_response = [read, data_folder, turn = *consumer](bool sent) {
    // A save that fails now cannot be told to a client that has its answer; the cursor then stays
    // where it was and the same items come again on the next read, which loses nothing.
    if (sent) (void)commit_feed_cursor(data_folder, *read);
    consumer_turns().give_back(turn);
  };
  return response;
}

ServiceResponse schedule(const QueryPairs& query, const std::filesystem::path& data_folder) {
  std::int64_t limit = kScheduleDefaultLimit;
  if (auto text = query_param(query, "limit")) {
    // Saturate first: an unsigned value beyond the signed range must still read as "many".
    if (auto value = parse_uint(*text)) {
      limit = static_cast<std::int64_t>(std::min<std::uint64_t>(*value, kScheduleMaxLimit));
    }
  }
  auto document = schedule_document(data_folder, query_param(query, "room"), limit);
  return document_response(document);
}

}  // namespace

GraphFilter graph_filter(const QueryPairs& query) {
  return GraphFilter{.type = filter_param(query, "type"),
                     .room = filter_param(query, "room"),
                     .limit = int_param(query, "limit", kGraphViewDefaultLimit)};
}

EntityFilter entity_filter(const QueryPairs& query) {
  return EntityFilter{.type = filter_param(query, "type"),
                      .q = filter_param(query, "q"),
                      .limit = int_param(query, "limit", kEntitySearchDefaultLimit)};
}

ServiceResponse graph_request(const std::filesystem::path& data_folder, std::string_view path,
                              const QueryPairs& query) {
  if (path == kGraphPath) return document_response(graph_view(data_folder, graph_filter(query)));
  if (path == kEntitiesPath) {
    return document_response(find_entities(data_folder, entity_filter(query)));
  }
  const bool detail = path.starts_with(kEntityPrefix);
  if (auto id = detail ? parse_int(path.substr(kEntityPrefix.size())) : std::nullopt) {
    auto entity = entity_detail(data_folder, *id);
    if (!entity) return error_response(500, entity.error());
    if (!*entity) return error_response(404, kEntityNotFound);
    return json_response(200, **entity);
  }
  // Until the graph is built every other path is an entity that is not there: clients that ask
  // before the first rule run get one answer, whatever they asked.
  auto built = has_graph(data_folder);
  if (!built) return error_response(500, built.error());
  if (!*built) return error_response(404, kEntityNotFound);
  return detail ? error_response(400, "bad_id") : error_response(404, "not_found");
}

std::optional<ServiceResponse> serve_read_api(AppState& state, std::string_view path,
                                              const QueryPairs& query,
                                              const std::filesystem::path& data_folder) {
  if (path == "/api/v1/health") return json_response(200, health(data_folder));
  if (path == "/api/v1/stats") return json_response(200, archive_stats(data_folder));
  if (path == "/api/v1/rooms") return json_response(200, list_rooms(data_folder));
  if (path == "/api/v1/search") {
    return json_response(
        200, search_messages(data_folder, query_param(query, "q").value_or(""),
                             query_param(query, "room"), int_param(query, "limit", 100)));
  }
  if (path == "/api/v1/openapi.json") {
    std::uint16_t port;
    {
      std::lock_guard lock(state.mutex);
      port = state.port;
    }
    return json_response(200, openapi_document(port));
  }
  // The prefix and the suffix must not overlap: /api/v1/rooms/messages names no room.
  if (path.starts_with(kRoomsPrefix) && path.ends_with(kMessagesSuffix) &&
      path.size() >= kRoomsPrefix.size() + kMessagesSuffix.size()) {
    return room_page(path, query, data_folder);
  }
  if (path == "/api/v1/new") return feed(query, data_folder);
  if (path == "/api/v1/schedule") return schedule(query, data_folder);
  if (path.size() >= kGraphPrefix.size() && path.starts_with(kGraphPrefix)) {
    return graph_request(data_folder, path, query);
  }
  return std::nullopt;
}

}  // namespace murmel
