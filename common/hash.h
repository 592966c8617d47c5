#pragma once
// Digests as lower-case hex.

#include <string>
#include <string_view>

namespace murmel {

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

}  // namespace murmel
