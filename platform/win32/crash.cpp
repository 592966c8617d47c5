#include "platform/crash.h"

#include <windows.h>

#include <csignal>
#include <cstring>
#include <string>

#include "platform/win32/security.h"
#include "platform/win32/wide.h"

namespace murmel::platform {
namespace {

// Prepared at install time: a dying process's heap may be what broke, so the handlers allocate
// nothing and take no locks.
constexpr std::size_t kMaxPath = 32768;  // the longest path Windows knows, in UTF-16 units
wchar_t log_file_path[kMaxPath];
wchar_t record_file_path[kMaxPath];
SECURITY_ATTRIBUTES* private_security = nullptr;
// The local time's offset from UTC when the handlers were installed, in 100-nanosecond units.
long long utc_offset_ticks = 0;
// Set by whichever handler runs first, so that abort() from within the exception filter or an
// exception within the abort handler does not write a second record.
volatile LONG dying = 0;

constexpr long long kTicksPerSecond = 10'000'000;
// 100-nanosecond intervals from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr long long kUnixEpochInFileTime = 116444736000000000;

void copy_path(wchar_t* target, const std::string& source) {
  const std::wstring wide = to_wide(source);
  const std::size_t n = wide.size() < kMaxPath - 1 ? wide.size() : kMaxPath - 1;
  std::memcpy(target, wide.data(), n * sizeof(wchar_t));
  target[n] = L'\0';
}

void put(HANDLE file, const char* text) {
  DWORD left = static_cast<DWORD>(std::strlen(text));
  while (left > 0) {
    DWORD n = 0;
    if (!WriteFile(file, text, left, &n, nullptr) || n == 0) return;
    text += n;
    left -= n;
  }
}

void put_digits(char* out, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

long long file_time_now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
}

// Local `YYYY-MM-DD HH:MM:SS ` from the clock and the offset captured at install
// (civil-from-days, as on POSIX).
void format_now(char out[21]) {
  long long t = (file_time_now() + utc_offset_ticks - kUnixEpochInFileTime) / kTicksPerSecond;
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long secs = t - days * 86400;
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  long long y = yoe + era * 400 + (m <= 2);
  put_digits(out, y, 4);
  out[4] = '-';
  put_digits(out + 5, m, 2);
  out[7] = '-';
  put_digits(out + 8, d, 2);
  out[10] = ' ';
  put_digits(out + 11, secs / 3600, 2);
  out[13] = ':';
  put_digits(out + 14, secs / 60 % 60, 2);
  out[16] = ':';
  put_digits(out + 17, secs % 60, 2);
  out[19] = ' ';
  out[20] = '\0';
}

const char* exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "fatal exception EXCEPTION_ACCESS_VIOLATION (invalid memory access)";
    case EXCEPTION_IN_PAGE_ERROR:
      return "fatal exception EXCEPTION_IN_PAGE_ERROR (bus error)";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "fatal exception EXCEPTION_DATATYPE_MISALIGNMENT (bus error)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "fatal exception EXCEPTION_INT_DIVIDE_BY_ZERO (arithmetic error)";
    case EXCEPTION_INT_OVERFLOW:
      return "fatal exception EXCEPTION_INT_OVERFLOW (arithmetic error)";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return "fatal exception EXCEPTION_FLT (floating-point error)";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return "fatal exception EXCEPTION_ILLEGAL_INSTRUCTION (illegal instruction)";
    case EXCEPTION_STACK_OVERFLOW:
      return "fatal exception EXCEPTION_STACK_OVERFLOW (stack overflow)";
    default:
      return "fatal exception";
  }
}

void write_last_words(const char* what) {
  if (log_file_path[0] != L'\0') {
    HANDLE file = CreateFileW(log_file_path, FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              private_security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      char stamp[21];
      format_now(stamp);
      put(file, stamp);
      put(file, "panic: ");
      put(file, what);
      put(file, "\n");
      CloseHandle(file);
    }
  }
  if (record_file_path[0] != L'\0') {
    // A new file, never one that was there before (nor what a link there points to): deleting a
    // link removes the link itself.
    DeleteFileW(record_file_path);
    HANDLE file = CreateFileW(record_file_path, GENERIC_WRITE, 0, private_security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      put(file, what);
      CloseHandle(file);
    }
  }
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
  if (InterlockedExchange(&dying, 1) == 0) {
    const DWORD code = pointers != nullptr && pointers->ExceptionRecord != nullptr
                           ? pointers->ExceptionRecord->ExceptionCode
                           : 0;
    write_last_words(exception_name(code));
  }
  // The system's own handling goes on: the process ends with the exception's code, and an
  // error report is made where the user wants one.
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int signal) {
  if (InterlockedExchange(&dying, 1) == 0) write_last_words("fatal signal SIGABRT (abort)");
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void install_fatal_signal_handlers(const std::string& log_file, const std::string& record_file) {
  copy_path(log_file_path, log_file);
  copy_path(record_file_path, record_file);
  private_security = private_file_attributes();

  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME utc_time{};
  FILETIME local_time{};
  GetSystemTime(&utc);
  if (SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) &&
      SystemTimeToFileTime(&utc, &utc_time) && SystemTimeToFileTime(&local, &local_time)) {
    const auto ticks = [](const FILETIME& t) {
      return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                    t.dwLowDateTime);
    };
    utc_offset_ticks = ticks(local_time) - ticks(utc_time);
  }

  SetUnhandledExceptionFilter(on_unhandled_exception);
  std::signal(SIGABRT, on_abort);
}

}  // namespace murmel::platform
