/*
 * Checks seal_for_user and unseal_for_user on each platform: a round trip gives back the plain
 * bytes, each seal differs, and changed bytes, another context or another key are refused. On
 * POSIX a fixture points XDG_CONFIG_HOME at a fresh temporary folder, so each test creates and
 * inspects its own key file. A separate test covers how seal_key_path picks its folder.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include "tests/testing.h"

namespace murmel::platform {
namespace {

#ifndef _WIN32
using testing::mode_of;
#endif
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kContext = "test-context";

#ifdef _WIN32
// DPAPI: the user's own key, which Windows keeps; nothing is written to any folder of ours.
TEST(SecretStore, RoundTripWithTheUsersKey) {
  TempDir config;
  ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  auto sealed = seal_for_user("sk-secret-text", kContext);
  ASSERT_TRUE(sealed) << sealed.error();
  // The plain text must not show anywhere in the sealed bytes.
  EXPECT_EQ(sealed->find("sk-secret-text"), std::string::npos);
  auto opened = unseal_for_user(*sealed, kContext);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "sk-secret-text");
  // Each seal is made afresh, and each opens.
  auto again = seal_for_user("sk-secret-text", kContext);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(unseal_for_user(*again, kContext).value_or(""), "sk-secret-text");
  // Binary bytes, empty text and an empty context go through unchanged.
  const std::string binary("\0\x01\xff홍길동", 12);
  EXPECT_EQ(unseal_for_user(seal_for_user(binary, kContext).value_or(""), kContext).value_or(""),
            binary);
  // value_or("x") on both steps keeps a failure from passing as the expected empty text.
  EXPECT_EQ(unseal_for_user(seal_for_user("", kContext).value_or("x"), kContext).value_or("x"), "");
  EXPECT_EQ(unseal_for_user(seal_for_user("t", "").value_or(""), "").value_or(""), "t");

  auto key = seal_key_path();
  // There is no key file here; seal_key_path fails with this fixed text.
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "Windows keeps the key (DPAPI)");
  EXPECT_TRUE(std::filesystem::is_empty(config.path()));
}

TEST(SecretStore, RefusesChangedBytesAndOtherContexts) {
  auto sealed = seal_for_user("token", kContext);
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(unseal_for_user(*sealed, "other-context"));
  EXPECT_FALSE(unseal_for_user(*sealed, ""));
  EXPECT_FALSE(unseal_for_user(seal_for_user("token", "").value_or(""), kContext));
  // The encrypted text and the signature after it: any change there is caught.
  for (std::size_t back = 1; back <= 48 && back <= sealed->size(); ++back) {
    // Flips the lowest bit of each of the last 48 bytes, one byte at a time, or of every byte when
    // the blob is shorter.
    std::string changed = *sealed;
    changed[changed.size() - back] = static_cast<char>(changed[changed.size() - back] ^ 0x01);
    EXPECT_FALSE(unseal_for_user(changed, kContext)) << "byte " << changed.size() - back;
  }
  // A blob one byte short is refused too.
  EXPECT_FALSE(unseal_for_user(sealed->substr(0, sealed->size() - 1), kContext));
  EXPECT_FALSE(unseal_for_user("", kContext));
  EXPECT_FALSE(unseal_for_user("not sealed at all", kContext));
}
#else
class SecretStore : public ::testing::Test {
 protected:
  TempDir config_;
  // Declared after config_, so the folder exists before the variable is pointed at it.
  ScopedEnv env_{"XDG_CONFIG_HOME", config_.path().string()};
  std::filesystem::path key_path() const { return config_.path() / "murmel" / "seal.key"; }
};

TEST_F(SecretStore, RoundTripCreatesOnePrivateKey) {
  testing::ScopedUmask umask(0);  // the modes must not depend on the umask
  auto sealed = seal_for_user("sk-secret-text", kContext);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->find("sk-secret-text"), std::string::npos);
  auto opened = unseal_for_user(*sealed, kContext);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "sk-secret-text");

  // seal_key_path names exactly the file the first seal created under the temporary
  // XDG_CONFIG_HOME.
  ASSERT_EQ(*seal_key_path(), key_path());
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
  const std::string key = read_text(key_path());
  // The file holds the raw key, 32 bytes for AES-256, and nothing else.
  EXPECT_EQ(key.size(), 32u);

  // The second seal reuses the key; a fresh nonce makes each sealed form different.
  auto again = seal_for_user("sk-secret-text", kContext);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(read_text(key_path()), key);
  EXPECT_EQ(*unseal_for_user(*again, kContext), "sk-secret-text");
  // Nothing is left beside the key.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(key_path().parent_path())) {
    ++entries;
  }
  // One entry means the folder holds the key file alone.
  EXPECT_EQ(entries, 1);
}

TEST_F(SecretStore, EmptyTextSealsToo) {
  auto sealed = seal_for_user("", kContext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*unseal_for_user(*sealed, kContext), "");
}

TEST_F(SecretStore, RefusesChangedBytesOtherContextOtherKey) {
  auto sealed = seal_for_user("token", kContext);
  ASSERT_TRUE(sealed);
  // Every byte is flipped in turn, so the nonce, the ciphertext and the tag are each shown to be
  // covered.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string changed = *sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(unseal_for_user(changed, kContext)) << "byte " << i;
  }
  EXPECT_FALSE(unseal_for_user(sealed->substr(0, sealed->size() - 1), kContext));
  EXPECT_FALSE(unseal_for_user("", kContext));
  EXPECT_FALSE(unseal_for_user(*sealed, "other-context"));

  // Another user: another key file.
  TempDir other;
  // A second config folder stands for another user's key location. No key is found there, so the
  // blob cannot open.
  ScopedEnv other_env("XDG_CONFIG_HOME", other.path().string());
  EXPECT_FALSE(unseal_for_user(*sealed, kContext));
  // Unsealing never makes a key.
  EXPECT_FALSE(std::filesystem::exists(other.path() / "murmel" / "seal.key"));
}

TEST_F(SecretStore, DamagedKeyFileIsNeitherUsedNorReplaced) {
  // Five bytes instead of 32: sealing must fail rather than use the file or write a new key over
  // it.
  write_text(key_path(), "short");
  EXPECT_FALSE(seal_for_user("x", kContext));
  EXPECT_EQ(read_text(key_path()), "short");
}

TEST(SecretStoreLocation, FallsBackToHomeAndNeedsAbsoluteFolders) {
  {
    // With XDG_CONFIG_HOME unset, the path is built from HOME as /h/.config/murmel/seal.key.
    ScopedEnv env({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/h"}});
    EXPECT_EQ(*seal_key_path(), std::filesystem::path("/h/.config/murmel/seal.key"));
  }
  {
    // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
    ScopedEnv env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}});
    EXPECT_EQ(*seal_key_path(), std::filesystem::path("/h/.config/murmel/seal.key"));
  }
  {
    // An empty XDG_CONFIG_HOME with no HOME leaves no folder to use, so the lookup fails.
    ScopedEnv env({{"XDG_CONFIG_HOME", ""}, {"HOME", std::nullopt}});
    EXPECT_FALSE(seal_key_path());
  }
}

#endif

}  // namespace
}  // namespace murmel::platform
