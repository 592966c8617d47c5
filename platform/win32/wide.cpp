#include "platform/win32/wide.h"

#include <algorithm>
#include <climits>

namespace murmel::platform {
namespace {

// The conversion functions take int lengths; longer texts are converted a part at a time.
constexpr std::size_t kMaxPart = INT_MAX / 4;

}  // namespace

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  while (!utf8.empty()) {
    std::size_t part = std::min(utf8.size(), kMaxPart);
    // Never split a UTF-8 sequence between two parts: back up over continuation bytes.
    if (part < utf8.size()) {
      while (part > 0 && (static_cast<unsigned char>(utf8[part]) & 0xC0) == 0x80) --part;
      if (part == 0) part = std::min(utf8.size(), kMaxPart);
    }
    // Without MB_ERR_INVALID_CHARS invalid bytes become U+FFFD instead of failing the call.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(part), nullptr, 0);
    if (length <= 0) return out;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(part), out.data() + start,
                        length);
    utf8.remove_prefix(part);
  }
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  std::string out;
  while (!wide.empty()) {
    std::size_t part = std::min(wide.size(), kMaxPart);
    // Keep a surrogate pair in one part.
    if (part < wide.size() && part > 1 && wide[part - 1] >= 0xD800 && wide[part - 1] <= 0xDBFF) {
      --part;
    }
    // Unpaired surrogates become U+FFFD (WC_ERR_INVALID_CHARS is not given).
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(part), nullptr,
                                           0, nullptr, nullptr);
    if (length <= 0) return out;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(part), out.data() + start, length,
                        nullptr, nullptr);
    wide.remove_prefix(part);
  }
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer != nullptr ? buffer : L"", buffer != nullptr ? length : 0);
  // Messages end in a line break, which a text built around them must not carry.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string out = to_utf8(text);
  if (buffer != nullptr) LocalFree(buffer);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace murmel::platform
