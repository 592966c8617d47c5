// Writes a synthetic archive of many KakaoTalk chats (PC layout, one export per room) for the read
// benchmarks: search, schedule and graph over rooms of very different sizes.
//
//   gen_corpus [--messages N] [--rooms R] [--seed S] OUT_DIR
//
// Defaults: 1,000,000 messages over 40 rooms. The output depends only on the arguments. Bodies
// are words drawn from a few hundred Korean words with Zipf-like frequencies (rank r has weight
// 1/r), with numbers, mixed-case ASCII words, URLs and, in a few percent of messages, the meeting,
// deadline and to-do phrasings the schedule detector reads. A few rare words are planted in a
// handful of messages. Each room spans about three years.
//
// stderr ends with one tab-separated line per query class ("query", class, word, messages whose
// message line or sender holds it, ASCII letters in any case, as the search matches them) and one
// per room ("room", file, title, messages, senders); the benchmark scripts read the words there.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "export_writer.h"

namespace {

using namespace std::string_view_literals;
using bench::AppendInt;
using bench::LocalTime;
using bench::Pick;
using bench::PickFrom;
using bench::ToLocal;

// Most frequent first: rank r is drawn with weight 1/r. None of them may hold a word the schedule
// detector reacts to (checked at start), so that only the schedule phrases below make candidates.
constexpr std::array kVocabulary = {
    "진짜"sv,     "그냥"sv,       "우리"sv,     "지금"sv,       "이거"sv,     "근데"sv,
    "정말"sv,     "다시"sv,       "너무"sv,     "사람"sv,       "생각"sv,     "시간"sv,
    "그거"sv,     "일단"sv,       "혹시"sv,     "나중에"sv,     "먼저"sv,     "같이"sv,
    "여기"sv,     "거기"sv,       "조금"sv,     "많이"sv,       "아마"sv,     "벌써"sv,
    "아직"sv,     "계속"sv,       "완전"sv,     "대박"sv,       "그래서"sv,   "그러면"sv,
    "어제"sv,     "요즘"sv,       "주말"sv,     "저녁"sv,       "점심"sv,     "아침"sv,
    "커피"sv,     "회사"sv,       "친구"sv,     "문제"sv,       "부분"sv,     "정도"sv,
    "자료"sv,     "파일"sv,       "사진"sv,     "링크"sv,       "이야기"sv,   "느낌"sv,
    "결과"sv,     "방법"sv,       "이유"sv,     "준비"sv,       "일정"sv,     "계획"sv,
    "예약"sv,     "장소"sv,       "주소"sv,     "위치"sv,       "출발"sv,     "도착"sv,
    "연락"sv,     "답장"sv,       "전화"sv,     "메일"sv,       "문자"sv,     "공유"sv,
    "정리"sv,     "수정"sv,       "변경"sv,     "추가"sv,       "삭제"sv,     "업로드"sv,
    "다운로드"sv, "설치"sv,       "업데이트"sv, "버전"sv,       "테스트"sv,   "배포"sv,
    "서버"sv,     "코드"sv,       "리뷰"sv,     "버그"sv,       "이슈"sv,     "기능"sv,
    "화면"sv,     "디자인"sv,     "문서"sv,     "보고서"sv,     "발표"sv,     "견적"sv,
    "계약"sv,     "예산"sv,       "비용"sv,     "가격"sv,       "할인"sv,     "쿠폰"sv,
    "배송"sv,     "주문"sv,       "택배"sv,     "영수증"sv,     "카드"sv,     "현금"sv,
    "계좌"sv,     "이체"sv,       "급여"sv,     "김치찌개"sv,   "된장찌개"sv, "떡볶이"sv,
    "치킨"sv,     "피자"sv,       "삼겹살"sv,   "라면"sv,       "짜장면"sv,   "짬뽕"sv,
    "비빔밥"sv,   "냉면"sv,       "초밥"sv,     "햄버거"sv,     "샌드위치"sv, "샐러드"sv,
    "케이크"sv,   "빙수"sv,       "맥주"sv,     "소주"sv,       "와인"sv,     "라떼"sv,
    "강남"sv,     "홍대"sv,       "판교"sv,     "여의도"sv,     "부산"sv,     "제주도"sv,
    "공항"sv,     "지하철"sv,     "버스"sv,     "택시"sv,       "주차장"sv,   "편의점"sv,
    "마트"sv,     "병원"sv,       "약국"sv,     "은행"sv,       "학교"sv,     "도서관"sv,
    "헬스장"sv,   "수영장"sv,     "영화관"sv,   "공원"sv,       "바다"sv,     "감사"sv,
    "미안"sv,     "축하"sv,       "고생"sv,     "수고"sv,       "행복"sv,     "걱정"sv,
    "기대"sv,     "피곤"sv,       "심심"sv,     "배고파"sv,     "졸려"sv,     "신나"sv,
    "그러게"sv,   "맞아"sv,       "아니"sv,     "솔직히"sv,     "역시"sv,     "어쩐지"sv,
    "설마"sv,     "밥"sv,         "집"sv,       "차"sv,         "물"sv,       "돈"sv,
    "말"sv,       "눈"sv,         "손"sv,       "길"sv,         "책"sv,       "옷"sv,
    "문"sv,       "산"sv,         "강"sv,       "잠"sv,         "빵"sv,       "술"sv,
    "표"sv,       "꿈"sv,         "맛"sv,       "방"sv,         "비"sv,       "빛"sv,
    "몸"sv,       "팀"sv,         "글"sv,       "곳"sv,         "날씨"sv,     "하늘"sv,
    "구름"sv,     "바람"sv,       "눈사람"sv,   "우산"sv,       "장마"sv,     "태풍"sv,
    "미세먼지"sv, "봄"sv,         "여름"sv,     "가을"sv,       "겨울"sv,     "휴가"sv,
    "연차"sv,     "퇴근"sv,       "출근"sv,     "야근"sv,       "재택"sv,     "출장"sv,
    "팀장님"sv,   "부장님"sv,     "대표님"sv,   "선배"sv,       "후배"sv,     "동기"sv,
    "엄마"sv,     "아빠"sv,       "동생"sv,     "언니"sv,       "오빠"sv,     "누나"sv,
    "형"sv,       "할머니"sv,     "할아버지"sv, "아기"sv,       "강아지"sv,   "고양이"sv,
    "산책"sv,     "운동"sv,       "등산"sv,     "러닝"sv,       "자전거"sv,   "요가"sv,
    "필라테스"sv, "축구"sv,       "야구"sv,     "농구"sv,       "볼링"sv,     "캠핑"sv,
    "낚시"sv,     "여행"sv,       "호텔"sv,     "숙소"sv,       "비행기"sv,   "기차"sv,
    "티켓"sv,     "공연"sv,       "전시회"sv,   "영화"sv,       "드라마"sv,   "예능"sv,
    "노래"sv,     "콘서트"sv,     "앨범"sv,     "게임"sv,       "웹툰"sv,     "소설"sv,
    "만화"sv,     "유튜브"sv,     "넷플릭스"sv, "블로그"sv,     "댓글"sv,     "좋아요"sv,
    "구독"sv,     "알림"sv,       "설정"sv,     "비밀번호"sv,   "로그인"sv,   "계정"sv,
    "인증"sv,     "보안"sv,       "네트워크"sv, "와이파이"sv,   "노트북"sv,   "모니터"sv,
    "키보드"sv,   "마우스"sv,     "충전기"sv,   "배터리"sv,     "핸드폰"sv,   "태블릿"sv,
    "프린터"sv,   "스캐너"sv,     "데이터"sv,   "분석"sv,       "통계"sv,     "그래프"sv,
    "엑셀"sv,     "표준"sv,       "품질"sv,     "성능"sv,       "속도"sv,     "용량"sv,
    "백업"sv,     "복구"sv,       "장애"sv,     "점검"sv,       "로그"sv,     "모니터링"sv,
    "알고리즘"sv, "인터페이스"sv, "프로젝트"sv, "고객"sv,       "거래처"sv,   "협력사"sv,
    "담당자"sv,   "매출"sv,       "이익"sv,     "손해"sv,       "투자"sv,     "주식"sv,
    "환율"sv,     "금리"sv,       "대출"sv,     "적금"sv,       "보험"sv,     "세금"sv,
    "연말정산"sv, "부동산"sv,     "전세"sv,     "월세방"sv,     "이사"sv,     "청소"sv,
    "빨래"sv,     "설거지"sv,     "장보기"sv,   "냉장고"sv,     "세탁기"sv,   "에어컨"sv,
    "보일러"sv,   "관리비"sv,     "경비실"sv,   "엘리베이터"sv, "주민"sv,     "이웃"sv,
    "동네"sv,     "골목"sv,       "시장"sv,     "백화점"sv,     "쇼핑"sv,     "선물"sv,
    "생일"sv,     "결혼식"sv,     "돌잔치"sv,   "장례식"sv,     "명절"sv,     "설날"sv,
    "추석"sv,     "크리스마스"sv, "연말"sv,     "새해"sv,       "소원"sv,     "다짐"sv,
    "목표"sv,     "습관"sv,       "다이어트"sv, "건강"sv,       "감기"sv,     "두통"sv,
    "치과"sv,     "안경"sv,       "렌즈"sv,     "머리"sv,       "미용실"sv,   "화장품"sv,
    "향수"sv,     "가방"sv,       "신발"sv,     "모자"sv,       "장갑"sv,     "목도리"sv,
    "코트"sv,     "청바지"sv,     "운동화"sv,   "사이즈"sv,     "색깔"sv,     "디테일"sv,
    "포인트"sv,   "아이디어"sv,   "피드백"sv,   "의견"sv,       "질문"sv,     "대답"sv,
    "설명"sv,     "이해"sv,       "오해"sv,     "실수"sv,       "사과"sv,     "용서"sv,
    "칭찬"sv,     "응원"sv,       "화이팅"sv,   "축제"sv,       "불꽃놀이"sv, "야경"sv,
    "노을"sv,     "해돋이"sv,     "별자리"sv,   "달빛"sv,       "도토리"sv,   "호두과자"sv,
    "붕어빵"sv,   "군고구마"sv,   "호떡"sv,     "팥빙수"sv,     "귤"sv,       "딸기"sv,
    "수박"sv,     "참외"sv,       "복숭아"sv,   "포도"sv,       "사과즙"sv,   "바나나"sv,
};

// Substrings that make the schedule detector look at a message: its keywords, relative days,
// weekday names and the deadline marker.
constexpr std::array kScheduleWords = {
    "미팅"sv,   "회의"sv, "만나"sv, "보자"sv, "약속"sv, "콜"sv,   "스탠드업"sv,
    "킥오프"sv, "면접"sv, "수업"sv, "강의"sv, "마감"sv, "제출"sv, "보내"sv,
    "확인"sv,   "오늘"sv, "내일"sv, "모레"sv, "글피"sv, "요일"sv, "까지"sv,
};

constexpr std::array kAsciiWords = {
    "Zoom"sv,    "PDF"sv,        "GitHub"sv,    "Slack"sv,  "Notion"sv,     "Excel"sv,
    "iPhone"sv,  "MacBook"sv,    "Docker"sv,    "Figma"sv,  "Jira"sv,       "YouTube"sv,
    "Netflix"sv, "PowerPoint"sv, "Chrome"sv,    "Python"sv, "JavaScript"sv, "AWS"sv,
    "USB"sv,     "PPT"sv,        "KTX"sv,       "SRT"sv,    "Discord"sv,    "ChatGPT"sv,
    "Wi-Fi"sv,   "LinkedIn"sv,   "Instagram"sv, "Galaxy"sv, "iPad"sv,       "AirPods"sv,
};

// {N} number, {X} short id.
constexpr std::array kUrls = {
    "https://github.com/example-team/app/pull/{N}"sv,
    "https://docs.google.com/document/d/{X}/edit"sv,
    "https://zoom.us/j/{N}{N}"sv,
    "https://www.youtube.com/watch?v={X}"sv,
    "https://naver.me/{X}"sv,
    "https://blog.naver.com/{X}/{N}"sv,
    "https://example.com/share/{X}?page={N}"sv,
};

constexpr std::array kUnits = {""sv, ""sv, "개"sv, "명"sv, "원"sv, "번"sv, "층"sv, "건"sv};

constexpr std::array kReactions = {
    "ㅋㅋㅋ"sv, "ㅋㅋㅋㅋㅋ"sv, "ㅎㅎ"sv, "넵"sv,   "네"sv,       "헐"sv,
    "ㅇㅋ"sv,   "굿"sv,         "👍"sv,    "사진"sv, "이모티콘"sv, "ㅠㅠ"sv,
};

// Meetings, deadlines and to-dos as the schedule detector reads them. {H} hour 1–11, {h} hour
// 1–6 (read as afternoon), {m} minutes, {M} month, {d} day of month, {D} weekday, {P} place,
// {T} thing to hand in.
constexpr std::array kSchedulePhrases = {
    "내일 오후 {H}시에 회의"sv,
    "내일 오전 {H}시 {P}에서 미팅"sv,
    "{M}월 {d}일까지 {T} 제출"sv,
    "{M}월 {d}일까지 {T} 보내주세요"sv,
    "다음 주 {D} {h}시 미팅 {P}에서"sv,
    "이번 주 {D} 오후 {H}시 {m}분 약속 잊지 마세요"sv,
    "{T} 확인 해야 함"sv,
    "{T} 메일로 보내야 함"sv,
    "오늘 {h}시 {P} 스탠드업"sv,
    "{M}월 {d}일 오후 {H}시에 {P}에서 만나요"sv,
    "금요일까지 {T} 마감이에요"sv,
    "모레 저녁에 {P}에서 보자"sv,
    "다음 주 {D} 오전 {H}시 킥오프 회의 {P}"sv,
};

constexpr std::array kSchedulePlaces = {
    "강남역"sv, "역삼역"sv, "선릉역"sv, "서울역"sv, "회의실A"sv,
    "줌"sv,     "Zoom"sv,   "카페"sv,   "사무실"sv,
};

constexpr std::array kThings = {
    "보고서"sv, "견적서"sv, "발표 자료"sv, "기획안"sv,
    "영수증"sv, "과제"sv,   "계약서"sv,    "디자인 시안"sv,
};

constexpr std::array kWorkdays = {"월요일"sv, "화요일"sv, "수요일"sv, "목요일"sv, "금요일"sv};

// The first six are regulars of many rooms; the first of all is the sender query class.
constexpr std::array kPeople = {
    "김민수"sv, "이서연"sv, "박지훈"sv, "최유진"sv, "정현우"sv, "강지민"sv, "조은비"sv, "윤도현"sv,
    "장하늘"sv, "임수빈"sv, "한예준"sv, "오세영"sv, "서준호"sv, "신유나"sv, "권태양"sv, "황보라"sv,
    "안재원"sv, "송민지"sv, "전우진"sv, "홍길동"sv, "문가영"sv, "배수지"sv, "양동근"sv, "구혜선"sv,
    "노지훈"sv, "류현진"sv, "하정우"sv, "남궁민"sv, "제갈량"sv, "선우정"sv, "백승호"sv, "유재석"sv,
    "차은우"sv, "나은정"sv, "표지수"sv, "심은하"sv, "지성민"sv, "곽도원"sv, "엄태웅"sv, "추신영"sv,
    "변요한"sv, "석진우"sv, "탁재훈"sv, "국가온"sv, "명세빈"sv, "빈하람"sv, "여진구"sv, "편승엽"sv,
};
constexpr std::size_t kRegulars = 6;

// Room titles with their relative sizes: a few rooms of 100,000 and more, a middle class and many
// rooms of a few hundred to a few thousand messages (for 1,000,000 in all).
struct RoomKind {
  std::string_view title;
  std::uint64_t weight;
};
constexpr std::array kRooms = {
    RoomKind{"개발팀 단톡방"sv, 2300}, RoomKind{"우리 가족"sv, 1700},
    RoomKind{"대학 동기방"sv, 1300},   RoomKind{"프로젝트 알파"sv, 1000},
    RoomKind{"마케팅팀"sv, 600},       RoomKind{"등산 동호회"sv, 500},
    RoomKind{"독서 모임"sv, 400},      RoomKind{"풋살 번개"sv, 320},
    RoomKind{"디자인 리뷰"sv, 260},    RoomKind{"고등학교 친구들"sv, 210},
    RoomKind{"인프라팀"sv, 170},       RoomKind{"스터디 그룹"sv, 140},
    RoomKind{"여행 계획 제주"sv, 110}, RoomKind{"동네 맛집 탐방"sv, 100},
    RoomKind{"러닝 크루"sv, 90},       RoomKind{"주식 이야기"sv, 80},
    RoomKind{"부동산 정보방"sv, 70},   RoomKind{"캠핑 모임"sv, 65},
    RoomKind{"영어 회화"sv, 60},       RoomKind{"사내 볼링 동호회"sv, 55},
    RoomKind{"QA 협업방"sv, 50},       RoomKind{"신입사원 동기"sv, 45},
    RoomKind{"결혼 준비"sv, 40},       RoomKind{"아파트 주민방"sv, 35},
    RoomKind{"육아 정보 공유"sv, 30},  RoomKind{"게임 길드"sv, 30},
    RoomKind{"사진 동아리"sv, 25},     RoomKind{"밴드 합주"sv, 25},
    RoomKind{"청년부"sv, 20},          RoomKind{"학부모 모임"sv, 20},
    RoomKind{"이사 준비"sv, 15},       RoomKind{"중고거래 나눔"sv, 15},
    RoomKind{"헬스 같이해요"sv, 12},   RoomKind{"와인 모임"sv, 10},
    RoomKind{"반려견 산책"sv, 9},      RoomKind{"회계팀 공지"sv, 8},
    RoomKind{"Support 채널"sv, 6},     RoomKind{"오픈소스 기여"sv, 5},
    RoomKind{"졸업 프로젝트"sv, 4},    RoomKind{"동창회 준비"sv, 3},
};

// Rare words and how many messages get each; the absent word must occur nowhere.
struct Planted {
  std::string_view word;
  std::uint64_t count;
};
constexpr std::array kPlanted = {Planted{"쥬라기공원"sv, 4}, Planted{"Xylophone42"sv, 3}};
constexpr std::string_view kAbsent = "펭귄마을"sv;

constexpr std::size_t kMiddlingRank = 60;  // 0-based rank of the middling word
constexpr std::string_view kSyllable = "산"sv;
constexpr std::string_view kCaseQuery = "notion"sv;  // stored as "Notion"
constexpr std::string_view kPercentQuery = "50%"sv;

// Each room spans about three years; its first message falls in the first two months.
constexpr std::int64_t kSpanMinutes = std::int64_t{3} * 365 * 24 * 60;
constexpr std::int64_t kStartSpreadMinutes = std::int64_t{60} * 24 * 60;

struct Options {
  std::uint64_t messages = 1'000'000;
  std::uint64_t rooms = kRooms.size();
  std::uint64_t seed = 1;
  std::string out;
};

// Draws indices 0..n-1 with weight 1/(i+1). The weights are summed in doubles in a fixed order
// and the draw uses the generator's top 53 bits, so the sequence is the same everywhere.
class Zipf {
 public:
  explicit Zipf(std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += 1.0 / static_cast<double>(i + 1);
      cumulative_.push_back(sum);
    }
  }

  std::size_t Draw(std::mt19937_64& rng) const {
    const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53 * cumulative_.back();
    const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u);
    return std::min(static_cast<std::size_t>(it - cumulative_.begin()), cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

// Minutes since the corpus start; time has its own generator so that the last timestamp (for the
// save date in the header) is known before any text is written.
class Clock {
 public:
  Clock(std::uint64_t seed, std::uint64_t messages)
      : rng_(seed ^ 0x9E3779B97F4A7C15ULL),
        mean_gap_(std::max<std::int64_t>(
            1, (kSpanMinutes - kStartSpreadMinutes) / static_cast<std::int64_t>(messages))) {
    minute_ = static_cast<std::int64_t>(Pick(rng_, kStartSpreadMinutes));
  }

  // Gaps are uniform in 0..2×mean, so the room fills its span whatever its size.
  std::int64_t Next() {
    if (started_) minute_ += static_cast<std::int64_t>(Pick(rng_, 2 * mean_gap_ + 1));
    started_ = true;
    return minute_;
  }

 private:
  std::mt19937_64 rng_;
  std::int64_t mean_gap_;
  std::int64_t minute_ = 0;
  bool started_ = false;
};

void AppendFilled(std::string& out, std::string_view tmpl, std::mt19937_64& rng) {
  static constexpr std::string_view kIdChars = "abcdefghijkmnpqrstuvwxyz23456789";
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '{' || i + 2 >= tmpl.size() || tmpl[i + 2] != '}') {
      out.push_back(tmpl[i]);
      continue;
    }
    switch (tmpl[i + 1]) {
      case 'N':
        AppendInt(out, 1 + Pick(rng, 9999));
        break;
      case 'X':
        for (int k = 0; k < 10; ++k) out.push_back(kIdChars[Pick(rng, kIdChars.size())]);
        break;
      case 'H':
        AppendInt(out, 1 + Pick(rng, 11));
        break;
      case 'h':
        AppendInt(out, 1 + Pick(rng, 6));
        break;
      case 'm':
        AppendInt(out, 10 * (1 + Pick(rng, 5)));
        break;
      case 'M':
        AppendInt(out, 1 + Pick(rng, 12));
        break;
      case 'd':
        AppendInt(out, 1 + Pick(rng, 28));
        break;
      case 'D':
        out += PickFrom(rng, kWorkdays);
        break;
      case 'P':
        out += PickFrom(rng, kSchedulePlaces);
        break;
      case 'T':
        out += PickFrom(rng, kThings);
        break;
      default:
        out.append(tmpl.substr(i, 3));
        break;
    }
    i += 2;
  }
}

// A sentence of Zipf-drawn words with, now and then, a number, an ASCII word, a percentage or a
// URL among them. It starts with a Korean word, so it never looks like a message or date line.
void AppendSentence(std::string& out, std::mt19937_64& rng, const Zipf& words) {
  std::uint64_t n = 1 + Pick(rng, 8);
  if (Pick(rng, 4) == 0) n += Pick(rng, 8);
  const std::uint64_t extra_at = 1 + Pick(rng, n);
  const std::uint64_t extra = Pick(rng, 100);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out += kVocabulary[words.Draw(rng)];
    if (i + 1 != extra_at) continue;
    if (extra < 15) {
      out.push_back(' ');
      AppendInt(out, Pick(rng, 4) == 0 ? 1 + Pick(rng, 9999) : 1 + Pick(rng, 99));
      out += PickFrom(rng, kUnits);
    } else if (extra < 25) {
      out.push_back(' ');
      out += PickFrom(rng, kAsciiWords);
    } else if (extra < 27) {
      out += " 진행률 "sv;
      AppendInt(out, 5 * (1 + Pick(rng, 20)));
      out.push_back('%');
    } else if (extra < 30) {
      out.push_back(' ');
      AppendFilled(out, PickFrom(rng, kUrls), rng);
    }
  }
  switch (Pick(rng, 12)) {
    case 0:
      out += " ㅋㅋ"sv;
      break;
    case 1:
      out.push_back('?');
      break;
    case 2:
      out.push_back('!');
      break;
    case 3:
      out += "요"sv;
      break;
    case 4:
      out += "..."sv;
      break;
    default:
      break;
  }
}

// Messages whose body or sender holds `word`, ASCII letters in any case, as the search matches.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Counter {
  Counter(std::string_view name, std::string_view word)
      : name(name), word(word), lower(LowerAscii(word)) {}

  std::string_view name;
  std::string word;   // as the query sends it
  std::string lower;  // ASCII-lowered, for matching
  std::uint64_t messages = 0;
};

struct RoomPlan {
  std::string_view title;
  std::uint64_t messages = 0;
  std::vector<std::string_view> senders;  // most active first
};

std::vector<RoomPlan> PlanRooms(const Options& opt, std::mt19937_64& rng) {
  std::vector<RoomPlan> rooms(opt.rooms);
  std::uint64_t weight_sum = 0;
  for (std::size_t i = 0; i < rooms.size(); ++i) weight_sum += kRooms[i].weight;
  std::uint64_t assigned = 0;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    rooms[i].title = kRooms[i].title;
    rooms[i].messages = std::max<std::uint64_t>(1, opt.messages * kRooms[i].weight / weight_sum);
    assigned += rooms[i].messages;
  }
  // Rounding leftovers go to the largest room.
  if (assigned < opt.messages) rooms[0].messages += opt.messages - assigned;

  for (std::size_t i = 0; i < rooms.size(); ++i) {
    const std::uint64_t weight = kRooms[i].weight;
    const std::size_t want = 3 + Pick(rng, 4) +
                             (weight >= 1000  ? 12
                              : weight >= 170 ? 6
                              : weight >= 50  ? 2
                                              : 0);
    auto& senders = rooms[i].senders;
    for (std::size_t p = 0; p < kRegulars && senders.size() < want; ++p) {
      if (Pick(rng, 100) < (p == 0 ? 60 : 35)) senders.push_back(kPeople[p]);
    }
    while (senders.size() < want) {
      const auto name = kPeople[kRegulars + Pick(rng, kPeople.size() - kRegulars)];
      if (std::find(senders.begin(), senders.end(), name) == senders.end()) senders.push_back(name);
    }
    // Regulars are not always the most talkative.
    for (std::size_t k = senders.size(); k > 1; --k)
      std::swap(senders[k - 1], senders[Pick(rng, k)]);
  }
  return rooms;
}

void Usage() {
  std::fputs("usage: gen_corpus [--messages N] [--rooms R] [--seed S] OUT_DIR\n", stderr);
}

bool ParseCount(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool ParseArgs(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      if (!opt.out.empty()) return false;
      opt.out = arg;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    std::uint64_t* target = arg == "--messages" ? &opt.messages
                            : arg == "--rooms"  ? &opt.rooms
                            : arg == "--seed"   ? &opt.seed
                                                : nullptr;
    if (target == nullptr || !ParseCount(value, *target)) return false;
  }
  return !opt.out.empty() && opt.rooms >= 1 && opt.rooms <= kRooms.size() &&
         opt.messages >= opt.rooms;
}

// The vocabulary must not make schedule candidates of its own, nor hold the planted or absent
// words: otherwise the query classes would not be what their names say.
bool CheckVocabulary() {
  bool ok = true;
  for (std::string_view word : kVocabulary) {
    for (std::string_view trigger : kScheduleWords) {
      if (word.find(trigger) != std::string_view::npos) {
        std::fprintf(stderr, "gen_corpus: vocabulary word %.*s holds %.*s\n",
                     static_cast<int>(word.size()), word.data(), static_cast<int>(trigger.size()),
                     trigger.data());
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    Usage();
    return 2;
  }
  if (!CheckVocabulary()) return 1;

  std::error_code ec;
  std::filesystem::create_directories(opt.out, ec);
  if (ec) {
    std::fprintf(stderr, "gen_corpus: %s: %s\n", opt.out.c_str(), ec.message().c_str());
    return 1;
  }

  std::mt19937_64 plan_rng(opt.seed);
  const std::vector<RoomPlan> rooms = PlanRooms(opt, plan_rng);

  // Planted words: (room, message index) pairs, drawn before any text.
  struct Plant {
    std::size_t room;
    std::uint64_t index;
    std::string_view word;
  };
  std::vector<Plant> plants;
  for (const Planted& p : kPlanted) {
    for (std::uint64_t k = 0; k < p.count; ++k) {
      const std::size_t room = Pick(plan_rng, rooms.size());
      plants.push_back({room, Pick(plan_rng, rooms[room].messages), p.word});
    }
  }

  std::vector<Counter> counters = {
      {"common", kVocabulary[0]}, {"middling", kVocabulary[kMiddlingRank]},
      {"rare", kPlanted[0].word}, {"rare_ascii", kPlanted[1].word},
      {"absent", kAbsent},        {"syllable", kSyllable},
      {"other_case", kCaseQuery}, {"percent", kPercentQuery},
      {"sender", kPeople[0]},
  };

  const Zipf words(kVocabulary.size());
  std::uint64_t total = 0, schedule = 0, multiline = 0, bytes = 0;
  std::string body, haystack;
  char name[32];

  for (std::size_t r = 0; r < rooms.size(); ++r) {
    const RoomPlan& room = rooms[r];
    const std::uint64_t room_seed = opt.seed * 1000003 + r;
    std::snprintf(name, sizeof name, "room-%02zu.txt", r + 1);
    const std::filesystem::path path = std::filesystem::path(opt.out) / name;

    std::int64_t last_minute = 0;
    {
      Clock clock(room_seed, room.messages);
      for (std::uint64_t i = 0; i < room.messages; ++i) last_minute = clock.Next();
    }

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    bench::Writer writer(bench::Layout::kPc, room.title, file);
    writer.Header(ToLocal(last_minute + 30));

    Clock clock(room_seed, room.messages);
    std::mt19937_64 rng(room_seed);
    const Zipf speakers(room.senders.size());
    bench::MinuteDistinct distinct;
    bool ok = true;

    for (std::uint64_t i = 0; i < room.messages && ok; ++i) {
      const std::int64_t minute = clock.Next();
      const LocalTime t = ToLocal(minute);
      const std::size_t sender = speakers.Draw(rng);

      body.clear();
      const std::uint64_t kind = Pick(rng, 100);
      if (kind < 6) {
        AppendFilled(body, PickFrom(rng, kSchedulePhrases), rng);
        ++schedule;
      } else if (kind < 10) {
        body += PickFrom(rng, kReactions);
      } else {
        AppendSentence(body, rng, words);
      }
      for (const Plant& p : plants) {
        if (p.room == r && p.index == i) {
          body += " 어제 "sv;
          body += p.word;
          body += " 봤어요"sv;
        }
      }
      distinct.Unique(minute, sender, body);
      writer.Message(t, room.senders[sender], body);

      // Counted on the message line and the sender only: the archive does not keep the
      // continuation lines below.
      haystack = body;
      haystack.push_back('\n');
      haystack += room.senders[sender];
      haystack = LowerAscii(haystack);
      for (Counter& c : counters) {
        if (haystack.find(c.lower) != std::string::npos) ++c.messages;
      }
      if (Pick(rng, 100) < 2) {
        const auto lines = 1 + Pick(rng, 2);
        for (std::uint64_t k = 0; k < lines; ++k) {
          body.clear();
          AppendSentence(body, rng, words);
          writer.Line(body);
        }
        ++multiline;
      }
      ok = writer.FlushIfFull();
    }
    ok = ok && writer.Flush();
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) {
      std::perror(path.c_str());
      return 1;
    }
    total += room.messages;
    bytes += std::filesystem::file_size(path);
  }

  // The rare and absent classes only mean something if the vocabulary never produced them.
  bool classes_ok = counters[4].messages == 0;
  for (std::size_t k = 0; k < kPlanted.size(); ++k) {
    classes_ok = classes_ok && counters[2 + k].messages <= kPlanted[k].count;
  }
  if (!classes_ok) {
    std::fputs("gen_corpus: a rare or absent word occurs more often than planted\n", stderr);
    return 1;
  }

  std::fprintf(
      stderr,
      "gen_corpus: wrote %zu rooms, %llu messages (%llu schedule phrases, %llu multi-line), "
      "%.1f MB to %s\n",
      rooms.size(), static_cast<unsigned long long>(total),
      static_cast<unsigned long long>(schedule), static_cast<unsigned long long>(multiline),
      static_cast<double>(bytes) / 1e6, opt.out.c_str());
  for (const Counter& c : counters) {
    std::fprintf(stderr, "query\t%.*s\t%s\t%llu\n", static_cast<int>(c.name.size()), c.name.data(),
                 c.word.c_str(), static_cast<unsigned long long>(c.messages));
  }
  for (std::size_t r = 0; r < rooms.size(); ++r) {
    std::fprintf(stderr, "room\troom-%02zu.txt\t%.*s\t%llu\t%zu\n", r + 1,
                 static_cast<int>(rooms[r].title.size()), rooms[r].title.data(),
                 static_cast<unsigned long long>(rooms[r].messages), rooms[r].senders.size());
  }
  return 0;
}
