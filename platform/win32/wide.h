#pragma once
// Text at the Windows boundary: the program's text is UTF-8, the system's is UTF-16. Every call
// into a wide Windows function converts here, and every message of the system comes back here.
// Only for platform/win32.

#include <windows.h>

#include <string>
#include <string_view>

namespace murmel::platform {

// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD; never throws.
std::wstring to_wide(std::string_view utf8);

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD; never throws.
std::string to_utf8(std::wstring_view wide);

// The system's text for an error code (GetLastError, WSAGetLastError, HRESULT_CODE…), as UTF-8
// without the trailing line break; "error <code>" when the system has no text for it.
std::string system_message(DWORD code);

}  // namespace murmel::platform
