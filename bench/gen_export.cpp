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
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "export_writer.h"

namespace {

using namespace std::string_view_literals;
using bench::AppendInt;
using bench::kWeekdays;
using bench::Layout;
using bench::LocalTime;
using bench::Pick;
using bench::PickFrom;
using bench::ToLocal;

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

  bench::Writer writer(opt.layout, opt.title, file);
  writer.Header(ToLocal(last_minute + 30));

  Clock clock(opt.seed);
  std::mt19937_64 rng(opt.seed);
  std::uint64_t notices = 0;
  std::uint64_t multiline = 0;
  bool ok = true;

  bench::MinuteDistinct distinct;
  std::string body;

  for (std::uint64_t i = 0; i < total && ok; ++i) {
    const std::int64_t minute = clock.Next();
    const LocalTime t = ToLocal(minute);

    // Notices come before their message so that an export cut after message N ends the same way
    // whether or not more messages follow.
    if (Pick(rng, 100) < 2) {
      writer.Notice(t, PickFrom(rng, kSenders), Pick(rng, 2) == 0);
      ++notices;
    }

    const std::size_t sender = Pick(rng, kSenders.size());
    body.clear();
    AppendBody(body, PickFrom(rng, kBodies), rng);
    distinct.Unique(minute, sender, body);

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
