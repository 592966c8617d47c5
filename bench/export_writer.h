// Writing KakaoTalk chat exports for the benchmark generators (gen_export, gen_corpus): the
// layouts' time and date formats, the header, the line writer and the rule that keeps messages
// of one minute distinct. Header-only so that each generator stays a single executable.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

using namespace std::string_view_literals;

enum class Layout { kPc, kDated, kDotted };

// Indexed by std::chrono::weekday::c_encoding(), Sunday first.
inline constexpr std::array kWeekdays = {
    "일요일"sv, "월요일"sv, "화요일"sv, "수요일"sv, "목요일"sv, "금요일"sv, "토요일"sv,
};

// rng() % n instead of std::uniform_int_distribution: the distribution's output is not fixed by
// the standard, and the files must be the same with any standard library.
inline std::uint64_t Pick(std::mt19937_64& rng, std::uint64_t n) {
  return rng() % n;
}

template <typename T, std::size_t N>
T PickFrom(std::mt19937_64& rng, const std::array<T, N>& items) {
  return items[Pick(rng, N)];
}

inline void AppendInt(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

inline void AppendTwoDigits(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

struct LocalTime {
  int year;
  unsigned month;
  unsigned day;
  unsigned weekday;  // 0 = Sunday
  unsigned hour;
  unsigned minute;
  std::int64_t days;  // for noticing date changes
};

// Minutes count from 2023-01-02 00:00; `start_minute` shifts the first message into the day.
inline LocalTime ToLocal(std::int64_t minutes_since_start, std::int64_t start_minute = 9 * 60) {
  using namespace std::chrono;
  const std::int64_t total = start_minute + minutes_since_start;
  const std::int64_t days = total / (24 * 60);
  const std::int64_t minute_of_day = total % (24 * 60);
  const sys_days date = sys_days{2023y / January / 2} + std::chrono::days{days};
  const year_month_day ymd{date};
  return LocalTime{
      .year = static_cast<int>(ymd.year()),
      .month = static_cast<unsigned>(ymd.month()),
      .day = static_cast<unsigned>(ymd.day()),
      .weekday = weekday{date}.c_encoding(),
      .hour = static_cast<unsigned>(minute_of_day / 60),
      .minute = static_cast<unsigned>(minute_of_day % 60),
      .days = days,
  };
}

// "오전 9:05", "오전 12:05" (00:05), "오후 12:30", "오후 1:00" (13:00).
inline void AppendClock(std::string& out, const LocalTime& t) {
  out += t.hour < 12 ? "오전 "sv : "오후 "sv;
  const unsigned h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  AppendInt(out, h12);
  out.push_back(':');
  AppendTwoDigits(out, t.minute);
}

// "2023년 1월 2일"
inline void AppendKoreanDate(std::string& out, const LocalTime& t) {
  AppendInt(out, static_cast<std::uint64_t>(t.year));
  out += "년 "sv;
  AppendInt(out, t.month);
  out += "월 "sv;
  AppendInt(out, t.day);
  out += "일"sv;
}

// "2023. 1. 2."
inline void AppendDottedDate(std::string& out, const LocalTime& t) {
  AppendInt(out, static_cast<std::uint64_t>(t.year));
  out += ". "sv;
  AppendInt(out, t.month);
  out += ". "sv;
  AppendInt(out, t.day);
  out += "."sv;
}

inline void AppendHeader(std::string& out, Layout layout, std::string_view title,
                         const LocalTime& saved) {
  out += title;
  out += " 님과 카카오톡 대화\n저장한 날짜 : "sv;
  switch (layout) {
    case Layout::kPc:
      AppendInt(out, static_cast<std::uint64_t>(saved.year));
      out.push_back('-');
      AppendTwoDigits(out, saved.month);
      out.push_back('-');
      AppendTwoDigits(out, saved.day);
      out.push_back(' ');
      AppendTwoDigits(out, saved.hour);
      out.push_back(':');
      AppendTwoDigits(out, saved.minute);
      out += ":00"sv;
      break;
    case Layout::kDated:
      AppendKoreanDate(out, saved);
      out.push_back(' ');
      AppendClock(out, saved);
      break;
    case Layout::kDotted:
      AppendDottedDate(out, saved);
      out.push_back(' ');
      AppendClock(out, saved);
      break;
  }
  out += "\n\n"sv;
}

class Writer {
 public:
  Writer(Layout layout, std::string_view title, std::FILE* file)
      : layout_(layout), title_(title), file_(file) {
    buf_.reserve(kFlushAt + 4096);
  }

  void Header(const LocalTime& saved) { AppendHeader(buf_, layout_, title_, saved); }

  // Time-stamped lines in the pc and dated layouts sit under a header for their day.
  void DateLineIfNeeded(const LocalTime& t) {
    if (layout_ == Layout::kDotted || t.days == last_days_) return;
    last_days_ = t.days;
    if (layout_ == Layout::kPc) buf_ += "--------------- "sv;
    AppendKoreanDate(buf_, t);
    buf_.push_back(' ');
    buf_ += kWeekdays[t.weekday];
    if (layout_ == Layout::kPc) buf_ += " ---------------"sv;
    buf_.push_back('\n');
  }

  void Notice(const LocalTime& t, std::string_view name, bool joined) {
    DateLineIfNeeded(t);
    switch (layout_) {
      case Layout::kPc:
        break;
      case Layout::kDated:
        AppendKoreanDate(buf_, t);
        buf_.push_back(' ');
        AppendClock(buf_, t);
        buf_ += ", "sv;
        break;
      case Layout::kDotted:
        AppendDottedDate(buf_, t);
        buf_.push_back(' ');
        AppendClock(buf_, t);
        buf_ += ": "sv;
        break;
    }
    buf_ += name;
    buf_ += joined ? "님이 들어왔습니다.\n"sv : "님이 나갔습니다.\n"sv;
  }

  void Message(const LocalTime& t, std::string_view sender, std::string_view body) {
    DateLineIfNeeded(t);
    switch (layout_) {
      case Layout::kPc:
        buf_.push_back('[');
        buf_ += sender;
        buf_ += "] ["sv;
        AppendClock(buf_, t);
        buf_ += "] "sv;
        break;
      case Layout::kDated:
        AppendKoreanDate(buf_, t);
        buf_.push_back(' ');
        AppendClock(buf_, t);
        buf_ += ", "sv;
        buf_ += sender;
        buf_ += " : "sv;
        break;
      case Layout::kDotted:
        AppendDottedDate(buf_, t);
        buf_.push_back(' ');
        AppendClock(buf_, t);
        buf_ += ", "sv;
        buf_ += sender;
        buf_ += " : "sv;
        break;
    }
    buf_ += body;
    buf_.push_back('\n');
  }

  void Line(std::string_view text) {
    buf_ += text;
    buf_.push_back('\n');
  }

  bool FlushIfFull() { return buf_.size() < kFlushAt || Flush(); }

  bool Flush() {
    const bool ok = std::fwrite(buf_.data(), 1, buf_.size(), file_) == buf_.size();
    buf_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kFlushAt = std::size_t{4} << 20;

  Layout layout_;
  std::string_view title_;
  std::FILE* file_;
  std::string buf_;
  std::int64_t last_days_ = -1;
};

// The archive treats two messages with the same minute, sender and text as one, so within a
// minute each (sender, first line) pair must be new; clashes get a short counter appended.
class MinuteDistinct {
 public:
  void Unique(std::int64_t minute, std::size_t sender, std::string& body) {
    if (minute != minute_) {
      minute_ = minute;
      seen_.clear();
    }
    const std::size_t base_len = body.size();
    for (unsigned n = 2;; ++n) {
      bool clash = false;
      for (const auto& [s, b] : seen_) clash = clash || (s == sender && b == body);
      if (!clash) break;
      body.resize(base_len);
      body.push_back(' ');
      AppendInt(body, n);
    }
    seen_.emplace_back(sender, body);
  }

 private:
  std::int64_t minute_ = -1;
  std::vector<std::pair<std::size_t, std::string>> seen_;
};

}  // namespace bench
