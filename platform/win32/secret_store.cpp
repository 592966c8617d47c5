#include "platform/secret_store.h"

// <windows.h> first: it declares the types the other system headers use.
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include "platform/win32/wide.h"

namespace murmel::platform {
namespace {

// DPAPI takes its input as counted bytes it only reads, through mutable pointers.
DATA_BLOB blob(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Copies what DPAPI returned and frees its buffer.
std::string take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData != nullptr) {
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
  }
  return bytes;
}

}  // namespace

const SealTexts& seal_texts() {
  static constexpr SealTexts kTexts{
      "Windows 보호 저장소에 키를 저장하지 못했습니다.",
      "저장된 키를 이 Windows 계정에서 풀지 못했습니다. 키를 다시 입력하세요.",
      "Windows 계정 보호(DPAPI)로"};
  return kTexts;
}

Result<std::filesystem::path> seal_key_path() {
  return error("Windows keeps the key (DPAPI)");
}

Result<std::string> seal_for_user(std::string_view plain, std::string_view context) {
  if (plain.size() > MAXDWORD || context.size() > MAXDWORD) return error("sealing failed");
  DATA_BLOB in = blob(plain);
  DATA_BLOB entropy = blob(context);
  DATA_BLOB out{};
  // Current-user scope (no CRYPTPROTECT_LOCAL_MACHINE); no description; never a dialog.
  if (!CryptProtectData(&in, nullptr, context.empty() ? nullptr : &entropy, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return error("sealing failed: " + system_message(GetLastError()));
  }
  return take(out);
}

Result<std::string> unseal_for_user(std::string_view sealed, std::string_view context) {
  if (sealed.empty()) return error("sealed bytes too short");
  if (sealed.size() > MAXDWORD || context.size() > MAXDWORD) return error("unsealing failed");
  DATA_BLOB in = blob(sealed);
  DATA_BLOB entropy = blob(context);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, context.empty() ? nullptr : &entropy, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    // Another user, another context, changed bytes: DPAPI tells them apart only by code.
    return error("sealed bytes do not match this user and context: " +
                 system_message(GetLastError()));
  }
  return take(out);
}

}  // namespace murmel::platform
