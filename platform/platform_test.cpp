#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/testing.h"

namespace murmel::platform {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

TEST(DataFolder, ResolutionOrder) {
  struct Case {
    std::optional<std::string> murmel, local, xdg, home;
    std::string expected;
  };
  const std::string tmp = temp_folder().string();
  const Case cases[] = {
      {"/d/m", "/d/l", "/d/x", "/h", "/d/m"},
      {"", "/d/l", "/d/x", "/h", "/d/l/Murmel"},  // empty MURMEL_DATA_DIR falls through
      // An empty or relative LOCALAPPDATA counts as unset (the one rule of local_app_data).
      {std::nullopt, "", "/d/x", "/h", "/d/x/Murmel"},
      {std::nullopt, "relative/dir", "/d/x", "/h", "/d/x/Murmel"},
      {std::nullopt, std::nullopt, "/d/x", "/h", "/d/x/Murmel"},
      {std::nullopt, std::nullopt, "", "/h", "/h/.local/share/Murmel"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, tmp + "/Murmel"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"MURMEL_DATA_DIR", c.murmel},
                   {"LOCALAPPDATA", c.local},
                   {"XDG_DATA_HOME", c.xdg},
                   {"HOME", c.home}});
    EXPECT_EQ(default_data_folder().string(), c.expected);
  }
}

TEST(DataFolder, LocalAppDataIsAnAbsoluteFolderOrUnset) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"AppData/Local", std::nullopt},
      {"./Local", std::nullopt},
      {"/home/u/AppData/Local", "/home/u/AppData/Local"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"LOCALAPPDATA", c.value}});
    EXPECT_EQ(local_app_data(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(DataFolder, RelativePathsBecomeAbsolute) {
  auto absolute = make_absolute("data");
  EXPECT_TRUE(absolute.is_absolute());
  EXPECT_EQ(absolute.filename(), "data");
  EXPECT_EQ(make_absolute("/x/y"), "/x/y");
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

TEST(File, ErrorsNameThePathAndKeepNoPartialFile) {
  TempDir dir;
  auto missing = dir / "missing.txt";
  auto read = read_file(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "No such file or directory: " + missing.string());
  auto nested = dir / "no/such/x.json";
  auto atomic = write_file_atomic(nested, "x");
  ASSERT_FALSE(atomic);
  // The temporary beside the target is what could not be created; it carries this process's id.
  EXPECT_TRUE(atomic.error().starts_with("No such file or directory: " + nested.string() + ".tmp-" +
                                         std::to_string(process_id()) + "-"))
      << atomic.error();
  // A file that exists is never replaced, and the refusal leaves it as it was.
  write_text(dir / "kept.txt", "kept");
  auto again = write_new_file(dir / "kept.txt", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists: " + (dir / "kept.txt").string());
  EXPECT_EQ(read_text(dir / "kept.txt"), "kept");
  // Appending creates the file, then adds to it.
  ASSERT_TRUE(append_file(dir / "log", "a"));
  ASSERT_TRUE(append_file(dir / "log", "b"));
  EXPECT_EQ(read_text(dir / "log"), "ab");
  // Renaming a missing file fails and names the target; removing one is no error.
  auto renamed = rename_file(dir / "none", dir / "target");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "No such file or directory: " + (dir / "target").string());
  EXPECT_TRUE(remove_file(dir / "none"));
}

TEST(File, StateFilesReadAsObjects) {
  TempDir dir;
  const struct {
    const char* text;  // nullptr: no file
    const char* expected;
  } cases[] = {
      {nullptr, "{}"},
      {"not json", "{}"},
      {"[1]", "{}"},
      {"{\"b\": 1, \"a\": 2}", "{\"b\":1,\"a\":2}"},
  };
  for (const auto& c : cases) {
    auto path = dir / "state.json";
    std::filesystem::remove(path);
    if (c.text) write_text(path, c.text);
    EXPECT_EQ(dump_compact(read_json_object_file(path)), c.expected)
        << (c.text ? c.text : "(none)");
  }
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  set_log_path(dir / "agent.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        log_line("thread " + std::to_string(t) + " line " + std::string(300, 'x'));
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

TEST(Net, PortHeldByAnotherListenerIsTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::uint16_t port = ntohs(address.sin_port);
  EXPECT_FALSE(can_bind_loopback(port));
  ::close(fd);
  EXPECT_TRUE(can_bind_loopback(port));
}

}  // namespace
}  // namespace murmel::platform

#include "platform/process.h"

namespace murmel::platform {
namespace {

TEST(Process, FindsRunningProgramsByName) {
  // This test binary is running; its name differs from its command name only in case here.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(is_process_running(self));
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_process_running(upper));
  EXPECT_FALSE(is_process_running("no-such-program-murmel.exe"));
}

}  // namespace
}  // namespace murmel::platform
