/*
 * Exercises the archive's connections, each test in a fresh temporary folder. open_archive creates
 * the folders and the schema, and reopens an existing or older file without losing rows.
 * open_archive_readonly neither creates nor writes the file, and it recovers a copy left by an
 * interrupted writer. The db layer's transactions and cached statements release what they hold.
 */
#include "archive/database.h"

#include <gtest/gtest.h>

#include "tests/testing.h"

namespace murmel {
namespace {

using testing::TempDir;

// Lists every schema object as `type:name`, sorted by name alone, so an index can fall between
// tables: `index:idx_messages_room_id` sorts after `table:exports`.
std::vector<std::string> schema_objects(db::Connection& c) {
  auto s = c.prepare("SELECT type || ':' || name FROM sqlite_master ORDER BY name");
  std::vector<std::string> names;
  while (s && *s->step()) names.push_back(s->column_text(0));
  return names;
}

TEST(Database, CreatesSchemaOnceAndReopensUnchanged) {
  TempDir dir;
  // The path lies two levels below the temporary folder and neither level exists, so the open must
  // create both.
  auto data = dir / "nested/data";
  {
    auto c = open_archive(data);
    ASSERT_TRUE(c) << c.error();
    // The `sqlite_autoindex_*` entries are the indexes SQLite builds for UNIQUE constraints.
    // room_tallies and the search_* tables come from the steps run after the core schema.
    EXPECT_EQ(schema_objects(*c),
              (std::vector<std::string>{
                  "table:exports", "index:idx_messages_room_id", "index:idx_messages_room_sent",
                  "index:idx_messages_sender", "table:messages", "table:notifications",
                  "table:room_tallies", "table:rooms", "table:search_grams",
                  "table:search_postings", "table:search_state", "index:sqlite_autoindex_exports_1",
                  "index:sqlite_autoindex_messages_1", "index:sqlite_autoindex_notifications_1",
                  "index:sqlite_autoindex_rooms_1", "index:sqlite_autoindex_search_postings_1"}));
    // This row is written before the reopen, so it must survive the second application of the
    // schema.
    ASSERT_TRUE(c->exec("INSERT INTO rooms (slug, title) VALUES ('s', 't')"));
  }
  auto again = open_archive(data);
  ASSERT_TRUE(again);
  auto count = again->prepare("SELECT COUNT(*) FROM rooms");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->column_int(0), 1);
  // The default rollback journal, never a write-ahead log.
  auto mode = again->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->column_text(0), "delete");
}

// The failed read-only open must not leave an empty murmel.db behind; only open_archive creates
// it.
TEST(Database, ReadOnlyOpenNeverCreatesTheFile) {
  TempDir dir;
  EXPECT_FALSE(open_archive_readonly(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(archive_path(dir.path())));
  ASSERT_TRUE(open_archive(dir.path()));
  auto ro = open_archive_readonly(dir.path());
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->exec("INSERT INTO rooms (slug, title) VALUES ('s', 't')"));
}

TEST(Database, OlderDatabaseGainsNotificationsTableKeepingRows) {
  TempDir dir;
  {
    // A bare SQLite file holding only an older rooms table, opened without open_archive so that no
    // other table exists.
    auto c =
        db::Connection::open(archive_path(dir.path()), db::Connection::Mode::kReadWriteCreate, 0);
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("CREATE TABLE rooms (id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE, title TEXT "
                "NOT NULL,"
                " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
                "INSERT INTO rooms (slug, title) VALUES ('old', 'Old room');"));
  }
  auto c = open_archive(dir.path());
  ASSERT_TRUE(c) << c.error();
  auto s = c->prepare("SELECT (SELECT title FROM rooms), (SELECT COUNT(*) FROM notifications)");
  ASSERT_TRUE(s && *s->step());
  EXPECT_EQ(s->column_text(0), "Old room");
  EXPECT_EQ(s->column_int(1), 0);
}

TEST(Database, FingerprintIsUniquePerRoomOnly) {
  TempDir dir;
  auto c = open_archive(dir.path());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("INSERT INTO rooms (slug, title) VALUES ('a', 'A'), ('b', 'B')"));
  auto insert = c->prepare(
      "INSERT OR IGNORE INTO messages (room_id, fingerprint, sender, body) VALUES (?, ?, 's', "
      "'b')");
  ASSERT_TRUE(insert);
  // Each pair is a room and its expected change count. The first insert of fingerprint `f` in room
  // 1 adds a row, and the repeat is ignored through UNIQUE(room_id, fingerprint). The same
  // fingerprint in room 2 adds a row.
  const std::pair<int, int> attempts[] = {{1, 1}, {1, 0}, {2, 1}};
  for (auto [room, changed] : attempts) {
    ASSERT_TRUE(insert->bind_all(room, "f").run());
    EXPECT_EQ(c->changes(), changed);
  }
}

TEST(Database, FileThatIsNotADatabaseFailsToOpenForWriting) {
  TempDir dir;
  // 4096 bytes of `x` lack SQLite's file header, so the open fails with SQLite's "file is not a
  // database" message.
  testing::write_text(archive_path(dir.path()), std::string(4096, 'x'));
  auto c = open_archive(dir.path());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("not a database"), std::string::npos) << c.error();
}

TEST(Database, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto c = open_archive(dir.path());
  ASSERT_TRUE(c);
  {
    // The transaction is dropped without a commit at the end of this block, so its insert is
    // rolled back.
    auto t = db::Transaction::begin(*c);
    ASSERT_TRUE(t);
    ASSERT_TRUE(c->exec("INSERT INTO rooms (slug, title) VALUES ('gone', 'x')"));
  }
  {
    auto t = db::Transaction::begin(*c);
    ASSERT_TRUE(c->exec("INSERT INTO rooms (slug, title) VALUES ('kept', 'x')"));
    ASSERT_TRUE(t->commit());
  }
  auto s = c->prepare("SELECT group_concat(slug) FROM rooms");
  ASSERT_TRUE(s && *s->step());
  EXPECT_EQ(s->column_text(0), "kept");
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

TEST(Database, ReaderAfterAnInterruptedWriteSeesTheStateBeforeIt) {
  TempDir live, crashed;
  {
    auto c = open_archive(live.path());
    ASSERT_TRUE(c->exec("INSERT INTO rooms (slug, title) VALUES ('kept', 'kept')"));
  }
  // A writer half way through a large transaction: its cache spills, so the database file already
  // holds changed pages and the journal holds the originals. Copying both now gives the files a
  // process killed at this moment leaves behind.
  auto writer = open_archive(live.path());
  // A one-page cache makes the pages of 300 rows of 2000 bytes each spill to the file long before
  // any commit.
  ASSERT_TRUE(writer->exec("PRAGMA cache_size = 1; BEGIN"));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(writer->exec(("INSERT INTO rooms (slug, title) VALUES ('r" + std::to_string(i) +
                              "', '" + std::string(2000, 'x') + "')")
                                 .c_str()));
  }
  ASSERT_TRUE(std::filesystem::exists(live / "murmel.db-journal"));
  std::filesystem::copy_file(live / "murmel.db", crashed / "murmel.db");
  std::filesystem::copy_file(live / "murmel.db-journal", crashed / "murmel.db-journal");
  // The live writer rolls back, so only the copies in `crashed` keep the hot journal.
  ASSERT_TRUE(writer->exec("ROLLBACK"));

  // Its probe meets SQLITE_READONLY_ROLLBACK, so it rolls the journal back through a short
  // read-write connection and then reopens read-only.
  auto reader = open_archive_readonly(crashed.path());
  ASSERT_TRUE(reader) << reader.error();
  auto s = reader->prepare(
      "SELECT (SELECT COUNT(*) FROM rooms), (SELECT integrity_check FROM pragma_integrity_check)");
  ASSERT_TRUE(s) << s.error();
  auto row = s->step();
  ASSERT_TRUE(row && *row) << (row ? "" : row.error());
  // One room remains: the 'kept' row committed before the interrupted transaction, and none of its
  // 300.
  EXPECT_EQ(s->column_int(0), 1);
  EXPECT_EQ(s->column_text(1), "ok");
}

}  // namespace
}  // namespace murmel

namespace murmel {
namespace {

TEST(Database, CachedStatementIsResetAndUnboundWhenDroppedAndFreedWithItsConnection) {
  TempDir dir;
  auto c = open_archive(dir.path());
  ASSERT_TRUE(c->exec("INSERT INTO rooms (slug, title) VALUES ('a', 'a'), ('b', 'b')"));
  const char* sql = "SELECT slug FROM rooms WHERE id > ? ORDER BY id";
  {
    auto s = c->prepare_cached(sql);
    ASSERT_TRUE(s);
    s->bind(1, 0);
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(s->column_text(0), "a");
    // Dropped mid-way: it must not keep the read lock, or no other connection could commit.
  }
  // With a busy timeout of 0, a read lock left by the dropped statement would make this commit
  // fail at once instead of waiting.
  auto writer = db::Connection::open(dir / "murmel.db", db::Connection::Mode::kReadWrite, 0);
  ASSERT_TRUE(writer);
  auto wrote = writer->exec("INSERT INTO rooms (slug, title) VALUES ('c', 'c')");
  EXPECT_TRUE(wrote) << wrote.error();
  {
    auto again = c->prepare_cached(sql);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again->step());  // the old binding is gone: id > NULL matches nothing
    again->reset();
    again->bind(1, 1);
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->column_text(0), "b");
  }
  // Invalid SQL yields an error, not a cached statement.
  EXPECT_FALSE(c->prepare_cached("SELECT nothing FROM nowhere"));
}

}  // namespace
}  // namespace murmel
