/*
 * Checks the one-shot digests against known values for "abc", a reused hasher against the one-shot
 * function, and the conversion of digests to and from hex.
 */
#include "platform/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace murmel::platform {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hash, ReusedHasherMatchesOneShot) {
  // One hasher across inputs of different lengths: state left from one call must not leak into
  // the next.
  Sha256Hasher hasher;
  // The second "abc" comes after the empty and long inputs and shows they left no state behind.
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
  // Each text fails a different check: too short, too long, an upper-case letter, a non-hex
  // character, empty.
  for (const std::string& bad :
       {hex.substr(1), hex + "0", upper, std::string(63, '0') + "g", std::string()}) {
    EXPECT_FALSE(digest_from_hex(bad, digest)) << bad;
  }
}

}  // namespace
}  // namespace murmel::platform
