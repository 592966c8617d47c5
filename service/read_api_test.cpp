#include "service/read_api.h"

#include <gtest/gtest.h>

#include "service/router.h"
#include "tests/archive_testing.h"
#include "tests/testing.h"

namespace murmel {
namespace {

// The feed's cursor moves only once its answer has reached the client: the service runs
// after_response with sent = true when the whole answer was handed to the connection.
TEST(FeedOverHttp, TheCursorIsSavedOnlyAfterTheAnswerIsSent) {
  testing::TempDir dir;
  ASSERT_EQ(testing::ingest_room(dir.path(), "방", {"2024년 1월 5일 오후 2:03, 가 : 하나"})["ok"],
            true);
  AppState state;
  state.data_folder = dir.path();
  state.port = 8771;
  auto get = [&](const std::string& target) {
    return serve_one(state, ServiceRequest{"127.0.0.1", "GET", target, {}, ""});
  };

  ServiceResponse first = get("/api/v1/new?consumer=bot");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(parse_json(first.body)->at("cursor_saved"), true);
  ASSERT_TRUE(first.after_response);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cursors.json"));
  // The answer never reached the client: a new read sees the same message again.
  first.after_response(false);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cursors.json"));
  ServiceResponse again = get("/api/v1/new?consumer=bot");
  EXPECT_EQ(parse_json(again.body)->at("count"), 1);

  again.after_response(true);
  ServiceResponse after = get("/api/v1/new?consumer=bot");
  EXPECT_EQ(parse_json(after.body)->at("count"), 0);
  EXPECT_FALSE(after.after_response);  // the cursor did not move: nothing to save

  // Nothing to save: a peek, an explicit cursor without a consumer, a refusal.
  for (const char* target : {"/api/v1/new?consumer=bot&peek=1", "/api/v1/new?since=0",
                             "/api/v1/new?consumer=%EC%9D%B4", "/api/v1/rooms"}) {
    EXPECT_FALSE(get(target).after_response) << target;
  }
}

}  // namespace
}  // namespace murmel
