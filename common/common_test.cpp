#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/config.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/json.h"
#include "common/log.h"
#include "common/number.h"
#include "common/text.h"
#include "common/time.h"
#include "tests/testing.h"

namespace murmel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Text, LossyDecodingReplacesEachInvalidSequence) {
  EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_utf8_lossy("한\xED\x95"), "한\xEF\xBF\xBD");  // truncated sequence at the end
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form
  EXPECT_EQ(decode_utf8_lossy("정상 text"), "정상 text");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate is no scalar value
  EXPECT_TRUE(is_valid_utf8("가나다"));
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("\u3000 홍길동\u00A0\t"), "홍길동");
  EXPECT_EQ(trim_unicode("\u2003"), "");
  EXPECT_EQ(trim_unicode("_x_"), "_x_");
  EXPECT_EQ(trim_ascii(" \t a b \r\n"), "a b");
}

TEST(Text, CountsAndCutsWholeCharacters) {
  EXPECT_EQ(count_chars("가나다abc"), 6u);
  EXPECT_EQ(take_chars("가나다abc", 2), "가나");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(Text, UnicodePropertiesAndCase) {
  EXPECT_TRUE(is_unicode_alnum(U'한'));
  EXPECT_TRUE(is_unicode_alnum(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(is_unicode_alnum(U'Ⅻ'));  // letter-like numeral
  EXPECT_FALSE(is_unicode_alnum(U'·'));
  EXPECT_FALSE(is_unicode_alnum(U'😀'));
  EXPECT_EQ(to_lower_unicode("ÀBC Ω 한"), "àbc ω 한");
  EXPECT_TRUE(ends_with_ascii_ci("REPORT.TxT", ".txt"));
}

TEST(Numbers, StrictDecimal) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> signed_value;
    std::optional<std::uint64_t> unsigned_value;
  };
  const Case cases[] = {
      {"42", 42, 42u},       {"+7", 7, 7u},          {"-3", -3, std::nullopt},
      {"", std::nullopt, std::nullopt},               {"-", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},             {"1x", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_int(c.text), c.signed_value);
    EXPECT_EQ(parse_uint(c.text), c.unsigned_value);
  }
}

TEST(Text, OneLineExcerpt) {
  EXPECT_EQ(one_line_excerpt("a\r\nb\nc", 10), "a  b c");
  EXPECT_EQ(one_line_excerpt(std::string(200, 'x'), 160), std::string(159, 'x') + "…");
  EXPECT_EQ(one_line_excerpt("가나다라", 4), "가나다라");
  EXPECT_EQ(one_line_excerpt("가나다라마", 4), "가나다…");
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hash, ReusedHasherMatchesOneShot) {
  // One hasher across inputs of different lengths: state left from one call must not leak into
  // the next.
  Sha256Hasher hasher;
  for (std::string input : {std::string("abc"), std::string(), std::string(1000, 'x'),
                            std::string("2024-01-05T14:03:00|홍길동|안녕"), std::string("abc")}) {
    EXPECT_EQ(digest_hex(hasher.digest(input)), sha256_hex(input)) << input;
  }
}

TEST(Hash, DigestFromHex) {
  const std::string hex = sha256_hex("abc");
  Sha256Digest digest{};
  ASSERT_TRUE(digest_from_hex(hex, digest));
  EXPECT_EQ(digest_hex(digest), hex);
  std::string upper = hex;
  upper[0] = 'B';
  for (const std::string& bad : {hex.substr(1), hex + "0", upper, std::string(63, '0') + "g",
                                 std::string()}) {
    EXPECT_FALSE(digest_from_hex(bad, digest)) << bad;
  }
}

TEST(Json, ParsesWithoutThrowingAndKeepsOrder) {
  EXPECT_FALSE(parse_json("{nope").has_value());
  EXPECT_FALSE(parse_json("").has_value());
  auto value = parse_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(value);
  EXPECT_EQ(dump_compact(*value), R"({"z":1,"a":2})");
  // Invalid UTF-8 inside a string is replaced on output, never thrown.
  Json bad = std::string("x\xFFy");
  EXPECT_EQ(dump_compact(bad), "\"x\xEF\xBF\xBDy\"");
}

TEST(Json, ErrorDocumentsKeepTheirMemberOrder) {
  struct Case {
    Json document;
    const char* printed;
  };
  Json with_members = error_document("room_not_found");
  with_members["slug"] = "방";
  with_members["messages"] = Json::array();
  const Case cases[] = {
      {error_document("db_missing"), R"({"ok":false,"error":"db_missing"})"},
      {error_document("bad_cursor", "m<id>.n<id>"),
       R"({"ok":false,"error":"bad_cursor","hint":"m<id>.n<id>"})"},
      {error_document("데이터베이스를 열 수 없습니다."),
       R"({"ok":false,"error":"데이터베이스를 열 수 없습니다."})"},
      {with_members, R"({"ok":false,"error":"room_not_found","slug":"방","messages":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(c.document), c.printed);
}

TEST(Json, DeepNestingIsRefusedBeforeItCanExhaustTheStack) {
  auto nested = [](int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "[", "", "]")));
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "{\"k\":", "1", "}")));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, "[", "", "]")));
  // Large enough to overflow the stack if it were parsed; grown objects are the deep copy.
  EXPECT_FALSE(parse_json(nested(100000, "{\"a\":1,\"b\":", "1", "}")));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]"));
}

TEST(File, AtomicWriteReplacesAndLeavesNoTemporary) {
  TempDir dir;
  auto path = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "one"));
  ASSERT_TRUE(write_file_atomic(path, "two"));
  EXPECT_EQ(read_text(path), "two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(write_file_atomic(dir / "missing/x.json", "x"));
  EXPECT_FALSE(read_file(dir / "missing.txt"));
  EXPECT_FALSE(write_new_file(path, "three"));  // never replaces
  EXPECT_EQ(read_text(path), "two");
}

TEST(File, ReadsWholeFileWhateverItsSize) {
  TempDir dir;
  // Around the read buffer's sizes and a file whose size stat cannot tell (procfs says 0).
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{300001}}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    auto path = dir / ("f" + std::to_string(size));
    ASSERT_TRUE(write_new_file(path, data));
    auto read = read_file(path);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(*read, data) << size;
  }
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(Config, FlagsReadFalseOnlyForLiteralFalse) {
  struct Case {
    const char* file;
    Settings expected;
  };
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
  set_config_flag(dir.path(), "embed_kakao", false);
  EXPECT_EQ(read_text(dir / "config.json"),
            "{\n  \"x\": 1,\n  \"notify_feed\": false,\n  \"embed_kakao\": false\n}");
}

TEST(Config, SetFlagOnBrokenFileKeepsOnlyThatKey) {
  TempDir dir;
  write_text(dir / "config.json", "{broken");
  set_config_flag(dir.path(), "embed_kakao", true);
  EXPECT_EQ(read_text(dir / "config.json"), "{\n  \"embed_kakao\": true\n}");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  set_log_path(dir / "agent.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log_line("thread " + std::to_string(t) + " line " + std::string(300, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  set_log_path(std::nullopt);
  log_line("dropped: no path");

  std::string text = read_text(dir / "agent.log");
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    ASSERT_EQ(line.size(), 20 + std::string("thread 0 line ").size() + 300) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[19], ' ');
    ++lines;
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, 800u);
}

TEST(Log, MissingFolderDropsLineSilently) {
  TempDir dir;
  set_log_path(dir / "no/such/agent.log");
  log_line("lost");
  set_log_path(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(Time, TextForms) {
  // 2024-01-05 05:03:09 UTC is 14:03:09 in Seoul (TZ is pinned for tests).
  TimePoint t = std::chrono::system_clock::from_time_t(1704430989);
  EXPECT_EQ(local_time_text(t), "2024-01-05 14:03:09");
  EXPECT_EQ(utc_file_stamp(t), "2024-01-05T05-03-09");
  EXPECT_EQ(utc_compact_stamp(t), "20240105T050309");
  EXPECT_EQ(utc_offset_text(t), "2024-01-05T05:03:09+00:00");
  set_clock_for_testing(t);
  EXPECT_EQ(now(), t);
  set_clock_for_testing(std::nullopt);
  EXPECT_GT(now(), t);
}

}  // namespace
}  // namespace murmel
