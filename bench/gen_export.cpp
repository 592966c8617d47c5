// Writes a synthetic KakaoTalk chat export for benchmarks and manual testing.
//
//   gen_export --layout pc|dated|dotted --messages N [--extra K] [--seed S] [--title T] OUT_FILE
//
// The output depends only on the arguments. With --extra K the file is the "newer export of the
// same room": the first N messages are byte-identical to the run without --extra, followed by K
// more; only the save date in the header differs. That lets a benchmark import an old export and
// then a newer one that overlaps it almost entirely.

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using namespace std::string_view_literals;

enum class Layout { kPc, kDated, kDotted };

struct Options {
  Layout layout = Layout::kPc;
  std::uint64_t messages = 0;
  std::uint64_t extra = 0;
  std::uint64_t seed = 1;
  std::string title = "개발팀 단톡방";
  std::string out;
};

constexpr std::array kSenders = {
    "김민수"sv, "이서연"sv, "박지훈"sv, "최유진"sv, "정현우"sv, "강지민"sv, "조은비"sv,
    "윤도현"sv, "장하늘"sv, "임수빈"sv, "한예준"sv, "오세영"sv, "서준호"sv, "신유나"sv,
    "권태양"sv, "황보라"sv, "안재원"sv, "송민지"sv, "전우진"sv, "홍길동"sv,
};

// Placeholders are filled from the content generator so that repeated sentences still differ:
// {N} number, {n} small number, {H} afternoon hour, {R} building letter, {D} weekday, {P} place,
// {M} month, {d} day of month, {X} short id.
constexpr std::array kBodies = {
    "안녕하세요"sv,
    "네 안녕하세요"sv,
    "내일 {H}시 회의실{R}동에서 회의해요"sv,
    "금요일까지 보고서 제출 부탁드립니다"sv,
    "ㅋㅋㅋ"sv,
    "ㅋㅋㅋㅋㅋ 진짜요?"sv,
    "사진"sv,
    "이모티콘"sv,
    "동영상"sv,
    "사진 {n}장"sv,
    "https://docs.google.com/spreadsheets/d/{X}"sv,
    "링크: https://example.com/wiki/{N}"sv,
    "PR #{N} 리뷰 부탁드려요"sv,
    "배포는 오늘 오후 {H}시에 진행합니다"sv,
    "점심 뭐 먹을까요?"sv,
    "김치찌개 어때요"sv,
    "좋아요 👍"sv,
    "저 오늘 재택이에요"sv,
    "회의록 공유드렸습니다"sv,
    "{N}번 이슈 확인했습니다"sv,
    "서버 응답이 {N}ms 정도 나와요"sv,
    "CI 빌드 깨졌네요 ㅠㅠ"sv,
    "방금 고쳤어요, 다시 돌려볼게요"sv,
    "확인 부탁드립니다!"sv,
    "넵"sv,
    "네네 알겠습니다"sv,
    "감사합니다 🙏"sv,
    "수고하셨습니다~"sv,
    "오늘 회식 장소는 강남역 {n}번 출구 앞이에요"sv,
    "다음 주 {D} 오후 {H}시에 스프린트 회의 할게요"sv,
    "QA 환경에 올려뒀어요"sv,
    "staging 서버 재시작했습니다"sv,
    "로그 확인해보니 timeout이네요"sv,
    "메모리 사용량이 {N}MB까지 올라갔어요"sv,
    "이거 버그인가요 기능인가요 ㅋㅋ"sv,
    "커피 사올게요 ☕ 필요하신 분?"sv,
    "아메리카노 {n}잔이요"sv,
    "{P}에서 만나요"sv,
    "지금 출발합니다"sv,
    "{n}분 정도 늦을 것 같아요 죄송합니다"sv,
    "휴가 신청 {M}월 {d}일로 올렸어요"sv,
    "릴리스 노트 작성 중이에요"sv,
    "v1.{N} 태그 붙였습니다"sv,
    "디자인 시안 나왔어요"sv,
    "피그마 링크 공유드려요 https://www.figma.com/file/{X}"sv,
    "주말 잘 보내세요!"sv,
    "월요일에 뵙겠습니다"sv,
    "ㅎㅎ 그러게요"sv,
    "헐"sv,
    "대박"sv,
    "오 좋네요"sv,
    "잠시만요"sv,
    "통화 가능하세요?"sv,
    "회의 {n}분 뒤에 시작합니다"sv,
    "Zoom 링크: https://zoom.us/j/{X}"sv,
    "API 문서 업데이트했어요"sv,
    "테스트 케이스 {N}개 추가했습니다"sv,
    "오늘 저녁 7시 {P}에서 회식입니다"sv,
    "보고서 초안 {M}월 {d}일까지 드릴게요"sv,
    "OK 그렇게 진행하시죠"sv,
    "삭제된 메시지입니다."sv,
    "파일: 회의자료_{N}.pdf"sv,
};

// Continuation lines of multi-line messages; none of them may look like the start of a message,
// a date header or a notice in any layout.
constexpr std::array kContinuations = {
    "그리고 내일 자료도 같이 봐요"sv,
    "참고로 회의록은 공유 드라이브에 올려뒀어요"sv,
    "- 1안: 기존 일정 유지"sv,
    "- 2안: 다음 주로 연기"sv,
    "자세한 건 회의 때 말씀드릴게요"sv,
    "혹시 질문 있으면 편하게 물어보세요"sv,
    "(오타 수정했어요)"sv,
    "p.s. 커피는 제가 살게요"sv,
    "아 그리고 주차는 B2에 하시면 돼요"sv,
    "첨부 파일 꼭 확인해 주세요"sv,
};

constexpr std::array kPlaces = {
    "강남역"sv, "판교역 2번 출구"sv, "회의실B동"sv, "1층 로비"sv, "스타벅스 역삼점"sv, "본사 3층"sv,
};

// Indexed by std::chrono::weekday::c_encoding(), Sunday first.
constexpr std::array kWeekdays = {
    "일요일"sv, "월요일"sv, "화요일"sv, "수요일"sv, "목요일"sv, "금요일"sv, "토요일"sv,
};

// rng() % n instead of std::uniform_int_distribution: the distribution's output is not fixed by
// the standard, and the files must be the same with any standard library.
std::uint64_t Pick(std::mt19937_64& rng, std::uint64_t n) {
  return rng() % n;
}

template <typename T, std::size_t N>
T PickFrom(std::mt19937_64& rng, const std::array<T, N>& items) {
  return items[Pick(rng, N)];
}

void AppendInt(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendTwoDigits(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// Minutes since the first message; keeping time on its own generator means the last timestamp
// (needed for the save date in the header) can be found without generating any text.
class Clock {
 public:
  explicit Clock(std::uint64_t seed) : rng_(seed ^ 0x9E3779B97F4A7C15ULL) {}

  // Time of the next message: 0–3 minutes after the previous one.
  std::int64_t Next() {
    if (started_) minute_ += static_cast<std::int64_t>(Pick(rng_, 4));
    started_ = true;
    return minute_;
  }

 private:
  std::mt19937_64 rng_;
  std::int64_t minute_ = 0;
  bool started_ = false;
};

struct LocalTime {
  int year;
  unsigned month;
  unsigned day;
  unsigned weekday;  // 0 = Sunday
  unsigned hour;
  unsigned minute;
  std::int64_t days;  // for noticing date changes
};

LocalTime ToLocal(std::int64_t minutes_since_start) {
  using namespace std::chrono;
  constexpr std::int64_t kStartMinute = 9 * 60;  // 2023-01-02 09:00
  const std::int64_t total = kStartMinute + minutes_since_start;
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
void AppendClock(std::string& out, const LocalTime& t) {
  out += t.hour < 12 ? "오전 "sv : "오후 "sv;
  const unsigned h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  AppendInt(out, h12);
  out.push_back(':');
  AppendTwoDigits(out, t.minute);
}

// "2023년 1월 2일"
void AppendKoreanDate(std::string& out, const LocalTime& t) {
  AppendInt(out, static_cast<std::uint64_t>(t.year));
  out += "년 "sv;
  AppendInt(out, t.month);
  out += "월 "sv;
  AppendInt(out, t.day);
  out += "일"sv;
}

// "2023. 1. 2."
void AppendDottedDate(std::string& out, const LocalTime& t) {
  AppendInt(out, static_cast<std::uint64_t>(t.year));
  out += ". "sv;
  AppendInt(out, t.month);
  out += ". "sv;
  AppendInt(out, t.day);
  out += "."sv;
}

void AppendHeader(std::string& out, const Options& opt, const LocalTime& saved) {
  out += opt.title;
  out += " 님과 카카오톡 대화\n저장한 날짜 : "sv;
  switch (opt.layout) {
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

void AppendBody(std::string& out, std::string_view tmpl, std::mt19937_64& rng) {
  static constexpr std::string_view kIdChars = "abcdefghijkmnpqrstuvwxyz23456789";
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '{' || i + 2 >= tmpl.size() || tmpl[i + 2] != '}') {
      out.push_back(tmpl[i]);
      continue;
    }
    switch (tmpl[i + 1]) {
      case 'N':
        AppendInt(out, 1 + Pick(rng, 999));
        break;
      case 'n':
        AppendInt(out, 2 + Pick(rng, 8));
        break;
      case 'H':
        AppendInt(out, 1 + Pick(rng, 6));
        break;
      case 'R':
        out.push_back(static_cast<char>('A' + Pick(rng, 3)));
        break;
      case 'D':
        out += kWeekdays[1 + Pick(rng, 5)];
        break;
      case 'P':
        out += PickFrom(rng, kPlaces);
        break;
      case 'M':
        AppendInt(out, 1 + Pick(rng, 12));
        break;
      case 'd':
        AppendInt(out, 1 + Pick(rng, 28));
        break;
      case 'X':
        for (int k = 0; k < 10; ++k) out.push_back(kIdChars[Pick(rng, kIdChars.size())]);
        break;
      default:
        out.append(tmpl.substr(i, 3));
        break;
    }
    i += 2;
  }
}

class Writer {
 public:
  Writer(const Options& opt, std::FILE* file) : opt_(opt), file_(file) {
    buf_.reserve(kFlushAt + 4096);
  }

  void Header(const LocalTime& saved) { AppendHeader(buf_, opt_, saved); }

  // Time-stamped lines in the pc and dated layouts sit under a header for their day.
  void DateLineIfNeeded(const LocalTime& t) {
    if (opt_.layout == Layout::kDotted || t.days == last_days_) return;
    last_days_ = t.days;
    if (opt_.layout == Layout::kPc) buf_ += "--------------- "sv;
    AppendKoreanDate(buf_, t);
    buf_.push_back(' ');
    buf_ += kWeekdays[t.weekday];
    if (opt_.layout == Layout::kPc) buf_ += " ---------------"sv;
    buf_.push_back('\n');
  }

  void Notice(const LocalTime& t, std::string_view name, bool joined) {
    DateLineIfNeeded(t);
    switch (opt_.layout) {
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
    switch (opt_.layout) {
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

  const Options& opt_;
  std::FILE* file_;
  std::string buf_;
  std::int64_t last_days_ = -1;
};

void Usage() {
  std::fputs(
      "usage: gen_export --layout pc|dated|dotted --messages N [--extra K] [--seed S] "
      "[--title T] OUT_FILE\n",
      stderr);
}

bool ParseCount(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool ParseArgs(int argc, char** argv, Options& opt) {
  bool have_layout = false;
  bool have_messages = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      if (!opt.out.empty()) return false;
      opt.out = arg;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    if (arg == "--layout") {
      if (value == "pc") {
        opt.layout = Layout::kPc;
      } else if (value == "dated") {
        opt.layout = Layout::kDated;
      } else if (value == "dotted") {
        opt.layout = Layout::kDotted;
      } else {
        return false;
      }
      have_layout = true;
    } else if (arg == "--messages") {
      if (!ParseCount(value, opt.messages)) return false;
      have_messages = true;
    } else if (arg == "--extra") {
      if (!ParseCount(value, opt.extra)) return false;
    } else if (arg == "--seed") {
      if (!ParseCount(value, opt.seed)) return false;
    } else if (arg == "--title") {
      if (value.empty()) return false;
      opt.title = value;
    } else {
      return false;
    }
  }
  return have_layout && have_messages && !opt.out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    Usage();
    return 2;
  }
  const std::uint64_t total = opt.messages + opt.extra;

  // The save date is shortly after the last message, so the header is the only place where the
  // old and the newer export differ.
  std::int64_t last_minute = 0;
  {
    Clock clock(opt.seed);
    for (std::uint64_t i = 0; i < total; ++i) last_minute = clock.Next();
  }

  std::FILE* file = std::fopen(opt.out.c_str(), "wb");
  if (file == nullptr) {
    std::perror(opt.out.c_str());
    return 1;
  }

  Writer writer(opt, file);
  writer.Header(ToLocal(last_minute + 30));

  Clock clock(opt.seed);
  std::mt19937_64 rng(opt.seed);
  std::uint64_t notices = 0;
  std::uint64_t multiline = 0;
  bool ok = true;

  // The archive treats two messages with the same minute, sender and text as one, so within a
  // minute each (sender, first line) pair must be new; clashes get a short counter appended.
  std::int64_t seen_minute = -1;
  std::vector<std::pair<std::size_t, std::string>> seen;
  std::string body;

  for (std::uint64_t i = 0; i < total && ok; ++i) {
    const std::int64_t minute = clock.Next();
    const LocalTime t = ToLocal(minute);
    if (minute != seen_minute) {
      seen_minute = minute;
      seen.clear();
    }

    // Notices come before their message so that an export cut after message N ends the same way
    // whether or not more messages follow.
    if (Pick(rng, 100) < 2) {
      writer.Notice(t, PickFrom(rng, kSenders), Pick(rng, 2) == 0);
      ++notices;
    }

    const std::size_t sender = Pick(rng, kSenders.size());
    body.clear();
    AppendBody(body, PickFrom(rng, kBodies), rng);
    const std::size_t base_len = body.size();
    for (unsigned n = 2;; ++n) {
      bool clash = false;
      for (const auto& [s, b] : seen) clash = clash || (s == sender && b == body);
      if (!clash) break;
      body.resize(base_len);
      body.push_back(' ');
      AppendInt(body, n);
    }
    seen.emplace_back(sender, body);

    writer.Message(t, kSenders[sender], body);
    if (Pick(rng, 100) < 3) {
      const auto lines = 1 + Pick(rng, 2);
      for (std::uint64_t k = 0; k < lines; ++k) writer.Line(PickFrom(rng, kContinuations));
      ++multiline;
    }
    ok = writer.FlushIfFull();
  }
  ok = ok && writer.Flush();
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    std::perror(opt.out.c_str());
    return 1;
  }

  std::fprintf(stderr, "gen_export: wrote %llu messages (%llu multi-line) and %llu notices to %s\n",
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(multiline),
               static_cast<unsigned long long>(notices), opt.out.c_str());
  return 0;
}
