/*
 * Tests round trips of hex encoding and decoding, then texts that hex_decode refuses, checked in
 * the same pass against is_lower_hex. A second table runs loopback recognition for dotted IPv4
 * text and for peer addresses.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/loopback.h"

namespace murmel {
namespace {

TEST(Hex, EncodesEveryByteAndDecodesEitherCase) {
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(hex_encode(bytes), "00017f80abff");
  EXPECT_EQ(hex_encode(bytes, HexCase::kUpper), "00017F80ABFF");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_decode("00017f80abff"), bytes);
  EXPECT_EQ(hex_decode("00017F80ABff"), bytes);
  EXPECT_EQ(hex_decode(""), std::string());

  struct Case {
    const char* text;
    bool lower;  // is_lower_hex
  };
  // "0" and "abc" are lower hex but have odd lengths, so decoding fails for them while
  // is_lower_hex is true. Spaces, a 0x prefix and a sign fail both checks.
  const Case refused[] = {{"0", true},    {"abc", true},  {"0g", false},   {"g0", false},
                          {" 00", false}, {"00 ", false}, {"0x00", false}, {"-1", false}};
  for (const auto& c : refused) {
    EXPECT_EQ(hex_decode(c.text), std::nullopt) << c.text;
    EXPECT_EQ(is_lower_hex(c.text), c.lower) << c.text;
  }
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  // The upper-case F fails here, even though hex_decode accepts it.
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF"));
}

TEST(Loopback, PeersAndDottedQuads) {
  struct Case {
    const char* text;
    bool ipv4;  // is_loopback_ipv4
    bool peer;  // is_loopback_peer
  };
  // The rows require four decimal parts, each 0 to 255, with no leading zero and 127 first. The
  // peer check adds "::1" but refuses the bracketed, expanded and IPv4-mapped forms and
  // "localhost".
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.255.255", true, true},
      {"127.1.2.3", true, true},
      {"::1", false, true},
      {"127.0.0.256", false, false},
      {"127.0.0.1000", false, false},
      {"127..0.1", false, false},
      {"127.0.0", false, false},
      {"127.0.0.1.2", false, false},
      {"127.0.0.1.", false, false},
      {"0127.0.0.1", false, false},
      {"128.0.0.1", false, false},
      {"10.127.0.1", false, false},
      {"127.0.0.-1", false, false},
      {"::ffff:127.0.0.1", false, false},
      {"[::1]", false, false},
      {"0:0:0:0:0:0:0:1", false, false},
      {"localhost", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_ipv4(c.text), c.ipv4) << c.text;
    EXPECT_EQ(is_loopback_peer(c.text), c.peer) << c.text;
  }
}

}  // namespace
}  // namespace murmel
