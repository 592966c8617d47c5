#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "platform/net.h"
#include "platform/paths.h"
#include "tests/testing.h"

namespace murmel::platform {
namespace {

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DataFolder, ResolutionOrder) {
  struct Case {
    std::optional<std::string> murmel, local, xdg, home;
    std::string expected;
  };
  const std::string tmp = temp_folder().string();
  const Case cases[] = {
      {"/d/m", "/d/l", "/d/x", "/h", "/d/m"},
      {"", "/d/l", "/d/x", "/h", "/d/l/Murmel"},  // empty MURMEL_DATA_DIR falls through
      {std::nullopt, "", "/d/x", "/h", "Murmel"},  // LOCALAPPDATA set, even empty, wins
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

TEST(DataFolder, RelativePathsBecomeAbsolute) {
  auto absolute = make_absolute("data");
  EXPECT_TRUE(absolute.is_absolute());
  EXPECT_EQ(absolute.filename(), "data");
  EXPECT_EQ(make_absolute("/x/y"), "/x/y");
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
