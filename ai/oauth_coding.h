#pragma once
// The encodings of the sign-in: random tokens, the PKCE challenge (S256), percent-encoding of
// form and query values, base64url.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmel {

// Fills `out` from the system's secure random source. Error: "보안 난수를 만들지 못했습니다.".
Status random_bytes(std::span<unsigned char> out);
// 32 random bytes as unpadded base64url (43 characters). Error: "보안 난수를 만들지 못했습니다.".
Result<std::string> random_token();
// The S256 code challenge of a PKCE verifier: base64url of its SHA-256, unpadded.
std::string pkce_challenge(std::string_view verifier);
// Letters, digits and -._~ kept, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// Unpadded base64url.
std::string base64url_encode(std::string_view bytes);
// Either base64 alphabet, '=' at the end ignored; nullopt for anything else.
std::optional<std::string> base64_decode_any(std::string_view text);

}  // namespace murmel
