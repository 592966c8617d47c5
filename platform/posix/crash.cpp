/*
 * Installs handlers for five fatal signals that append a timestamped panic line to a log file,
 * write the signal's description into a freshly created record file, then restore the default
 * action and raise the signal again so the process still dies by it. install_fatal_signal_handlers
 * must run first: it copies both paths into fixed buffers and captures the UTC offset, because the
 * handler reads only these globals.
 */
#include "platform/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace murmel::platform {
namespace {

// Prepared at install time: a signal handler may not allocate or take locks.
char log_file_path[4096];
char record_file_path[4096];
// Taken once at install, so the handler's timestamps keep that offset even if daylight saving
// changes later.
long utc_offset_seconds = 0;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void copy_path(char* target, const std::string& source) {
  // Keeps at most 4095 bytes so the terminator fits; an empty source leaves an empty path, which
  // turns that output off.
  std::size_t n = source.size() < 4095 ? source.size() : 4095;
  std::memcpy(target, source.data(), n);
  target[n] = '\0';
}

void put(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    // Any failure, EINTR included, ends the write, since the handler has nowhere to report it.
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Fills exactly width digits from the right: value 7 with width 2 gives "07", and digits beyond
// width are dropped.
void put_digits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Local `YYYY-MM-DD HH:MM:SS ` from time() and the offset captured at install (civil-from-days).
void format_now(char out[21]) {
  long long t = static_cast<long long>(::time(nullptr)) + utc_offset_seconds;
  // Floor division, so t = -1 gives days -1 and secs 86399 rather than a negative time of day.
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
  // At t = 0: days 0, z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so d 1, m 1, y 1970.
  long long y = yoe + era * 400 + (m <= 2);
  put_digits(out, static_cast<long>(y), 4);
  out[4] = '-';
  put_digits(out + 5, static_cast<long>(m), 2);
  out[7] = '-';
  put_digits(out + 8, static_cast<long>(d), 2);
  out[10] = ' ';
  put_digits(out + 11, static_cast<long>(secs / 3600), 2);
  out[13] = ':';
  put_digits(out + 14, static_cast<long>(secs / 60 % 60), 2);
  out[16] = ':';
  put_digits(out + 17, static_cast<long>(secs % 60), 2);
  out[19] = ' ';
  out[20] = '\0';
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "fatal signal SIGSEGV (invalid memory access)";
    case SIGBUS:
      return "fatal signal SIGBUS (bus error)";
    case SIGFPE:
      return "fatal signal SIGFPE (arithmetic error)";
    case SIGILL:
      return "fatal signal SIGILL (illegal instruction)";
    case SIGABRT:
      return "fatal signal SIGABRT (abort)";
    default:
      return "fatal signal";
  }
}

void on_fatal_signal(int signal) {
  const char* what = signal_name(signal);
  if (log_file_path[0] != '\0') {
    // 0600 applies only if the log is created here; O_APPEND keeps the line at the end even beside
    // other writers.
    int fd = ::open(log_file_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char stamp[21];
      format_now(stamp);
      put(fd, stamp);
      put(fd, "panic: ");
      put(fd, what);
      put(fd, "\n");
      ::close(fd);
    }
  }
  if (record_file_path[0] != '\0') {
    // A new file, never one that was there before (nor what a link there points to).
    ::unlink(record_file_path);
    // If the name reappears before this open, O_EXCL makes it fail and no record is written.
    int fd = ::open(record_file_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      put(fd, what);
      ::close(fd);
    }
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void install_fatal_signal_handlers(const std::string& log_file, const std::string& record_file) {
  copy_path(log_file_path, log_file);
  copy_path(record_file_path, record_file);
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  utc_offset_seconds = local.tm_gmtoff;

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  // Nothing extra is blocked while the handler runs.
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: a second fault inside the handler ends the process at once.
  action.sa_flags = SA_RESETHAND;
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

}  // namespace murmel::platform
