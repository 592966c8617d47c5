/*
 * Checks how read_settings and set_config_flag handle config.json in a fresh temporary folder.
 * Every flag reads true unless the file holds a JSON object in which that key is literally false.
 * Setting a flag rewrites the file as two-space-indented JSON that keeps the other keys in their
 * order.
 */
#include "archive/config.h"

#include <gtest/gtest.h>

#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Config, FlagsReadFalseOnlyForLiteralFalse) {
  struct Case {
    const char* file;
    Settings expected;
  };
  // A nullptr entry writes no file at all. The values 0, "false" and null, and a top-level array,
  // all leave the flag true.
  const Case cases[] = {
      {nullptr, {true, true, true}},
      {"not json", {true, true, true}},
      {"[false]", {true, true, true}},
      {R"({"embed_kakao": 0})", {true, true, true}},
      {R"({"embed_kakao": false})", {true, false, true}},
      {R"({"embed_kakao": "false", "notify_feed": null})", {true, true, true}},
      {R"({"launch_kakao_on_start": false, "notify_feed": false})", {false, true, false}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_text(dir / "config.json", c.file);
    Settings s = read_settings(dir.path());
    SCOPED_TRACE(c.file ? c.file : "(missing)");
    EXPECT_EQ(s.launch_kakao_on_start, c.expected.launch_kakao_on_start);
    EXPECT_EQ(s.embed_kakao, c.expected.embed_kakao);
    EXPECT_EQ(s.notify_feed, c.expected.notify_feed);
  }
}

TEST(Config, SetFlagKeepsOtherKeysInOrder) {
  TempDir dir;
  write_text(dir / "config.json", R"({"x": 1, "notify_feed": true})");
  Settings s = set_config_flag(dir.path(), "notify_feed", false);
  EXPECT_FALSE(s.notify_feed);
  EXPECT_EQ(read_text(dir / "config.json"), "{\n  \"x\": 1,\n  \"notify_feed\": false\n}");
  // A key that is not yet in the file is appended after the existing ones.
  set_config_flag(dir.path(), "embed_kakao", false);
  EXPECT_EQ(read_text(dir / "config.json"),
            "{\n  \"x\": 1,\n  \"notify_feed\": false,\n  \"embed_kakao\": false\n}");
}

TEST(Config, SetFlagOnBrokenFileKeepsOnlyThatKey) {
  TempDir dir;
  // The unparseable content is discarded, not merged with the new key.
  write_text(dir / "config.json", "{broken");
  set_config_flag(dir.path(), "embed_kakao", true);
  EXPECT_EQ(read_text(dir / "config.json"), "{\n  \"embed_kakao\": true\n}");
}

}  // namespace
}  // namespace murmel
