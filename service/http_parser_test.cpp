/*
 * Checks the incremental request parser against literal request bytes. Each table case is run
 * whole and again in one-, two- and seven-byte reads, and must give the same requests, refusal
 * status and final phase every time. parse_in_pieces acts as a socket reader: it feeds unconsumed
 * bytes back in, takes each completed request, and stops at a refusal or when the input runs out.
 * check compares that outcome with a Case. A few tests drive RequestParser directly to pin down
 * how many bytes each feed() returns, header order and case, the reset after take(), and the
 * 100-continue flag.
 */
#include "service/http_parser.h"

#include <gtest/gtest.h>

namespace murmel::http {
namespace {

using Phase = RequestParser::Phase;

// What one run of the parser produced; check compares it field by field with a Case.
struct Outcome {
  std::vector<Request> requests;
  int failure = 0;           // the refusal's status, 0 when none
  Phase end = Phase::kIdle;  // where the parser stood when the input ran out
};

// Delivers `input` in pieces of `piece` bytes (0: all at once), the way reads from a socket
// would, and collects every complete request, carrying unconsumed bytes over to the next one.
Outcome parse_in_pieces(std::string_view input, std::size_t piece, const Limits& limits = {}) {
  // One parser reads the whole input, so pipelined requests are read one after another by the same
  // object, which take() resets.
  RequestParser parser(limits);
  Outcome outcome;
  // pending holds bytes delivered but not yet consumed; delivered counts how far into input the
  // pieces have reached.
  std::string pending;
  std::size_t delivered = 0;
  for (;;) {
    // The first pass feeds an empty view, which takes nothing and leaves the parser idle, so an
    // empty input ends with kIdle.
    const std::size_t used = parser.feed(pending);
    pending.erase(0, used);
    if (parser.phase() == Phase::kComplete) {
      // take() makes the parser idle again, and continue feeds the rest of pending at once, so a
      // pipelined request already delivered is read before more input arrives.
      outcome.requests.push_back(parser.take());
      continue;
    }
    if (parser.phase() == Phase::kFailed) {
      outcome.failure = parser.failure_status();
      outcome.end = Phase::kFailed;
      return outcome;
    }
    // The parser stopped at the end of a head that announces a body: the body comes next.
    if (used > 0 && !pending.empty()) continue;
    // Reached when feed took nothing or used up pending: the parser needs more bytes, and if there
    // are none left, the phase it waits in is the outcome.
    if (delivered == input.size()) {
      outcome.end = parser.phase();
      return outcome;
    }
    // With piece 0, delivered is still 0 here, so the whole input arrives in one append; otherwise
    // the last piece may be shorter.
    std::size_t n = piece == 0 ? input.size() : std::min(piece, input.size() - delivered);
    pending.append(input.substr(delivered, n));
    delivered += n;
  }
}

// Fields are in aggregate order, so {"GET", "/", "", false, 0} reads as an HTTP/1.0 GET with no
// body that closes its connection.
struct Expected {
  std::string method;
  std::string target;
  std::string body = "";
  bool keep_alive = true;
  int minor_version = 1;
};

struct Case {
  std::string name;
  std::string input;
  std::vector<Expected> requests;
  int failure = 0;
  // The default kIdle is what a fully consumed input leaves behind: every request taken and the
  // parser reset.
  Phase end = Phase::kIdle;
  Limits limits = {};
};

// Limits small enough to reach by hand: a 32-byte request line, a 128-byte head, three header
// lines and 16 body bytes.
Limits small_limits() {
  Limits limits;
  limits.request_line = 32;
  limits.head = 128;
  limits.fields = 3;
  limits.body = 16;
  return limits;
}

void check(const Case& c) {
  // Whole, then in pieces that cut every line end, length and chunk boundary somewhere.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
    Outcome outcome = parse_in_pieces(c.input, piece, c.limits);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.end, c.end);
    // ASSERT rather than EXPECT, so that a wrong count stops the check before the loop indexes
    // past the shorter vector.
    ASSERT_EQ(outcome.requests.size(), c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const Request& got = outcome.requests[i];
      const Expected& want = c.requests[i];
      EXPECT_EQ(got.method, want.method);
      EXPECT_EQ(got.target, want.target);
      EXPECT_EQ(got.body, want.body);
      EXPECT_EQ(got.keep_alive, want.keep_alive);
      EXPECT_EQ(got.minor_version, want.minor_version);
    }
  }
}

TEST(HttpParser, MessagesAndKeepAlive) {
  // In the chunked case the sizes 4, 5 (with an extension) and A (hex 10, its trailing space
  // trimmed) add up to the 19 body bytes expected. The 1.7 case is stored as minor version 1,
  // which matches the Expected default.
  const Case cases[] = {
      {"plain GET", "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", {{"GET", "/api/v1/health"}}},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", {{"GET", "/"}}},
      {"stray line ends before the request",
       "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"GET", "/"}}},
      {"target kept as sent",
       "GET /api/v1/rooms/a+b%20c/messages?q=%FF&x=\xEC\x95\x88 HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"GET", "/api/v1/rooms/a+b%20c/messages?q=%FF&x=\xEC\x95\x88"}}},
      {"any token is a method", "FOO /x HTTP/1.1\r\nHost: x\r\n\r\n", {{"FOO", "/x"}}},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", {{"GET", "/", "", false, 0}}},
      {"HTTP/1.0 keep-alive",
       "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       {{"GET", "/", "", true, 0}}},
      {"close in a list, any case",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, CLOSE\r\n\r\n",
       {{"GET", "/", "", false}}},
      {"a later 1.x reads as 1.1", "GET / HTTP/1.7\r\nHost: x\r\n\r\n", {{"GET", "/"}}},
      {"POST without a length has no body",
       "POST /api/sync HTTP/1.1\r\nHost: x\r\nX-Murmel: ui\r\n\r\n",
       {{"POST", "/api/sync"}}},
      {"zero length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", {{"POST", "/a"}}},
      {"length body",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n[1,2]",
       {{"POST", "/a", "[1,2]"}}},
      {"equal repeated lengths",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\n{}",
       {{"POST", "/a", "{}"}}},
      {"pipelined after a body",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\nHost: "
       "x\r\n\r\nGET /c "
       "HTTP/1.0\r\n\r\n",
       {{"POST", "/a", "abc"}, {"GET", "/b"}, {"GET", "/c", "", false, 0}}},
      {"chunked with extension and trailer, then pipelined",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "Chunked\r\n\r\n4\r\nWiki\r\n5;name=v\r\npedia\r\n"
       "A \r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"POST", "/a", "Wikipedia0123456789"}, {"GET", "/b"}}},
      {"chunked with bare LF",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n",
       {{"POST", "/a", "abc"}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(HttpParser, IncompleteInputWaits) {
  // The end phase shows where the parser waits: kHead inside a line; kBody inside a body, a chunk
  // or the trailer (the trailer case has read the zero-size chunk and waits for the empty line);
  // and kHead again after one request was taken and the next begun.
  const Case cases[] = {
      {"nothing", "", {}, 0, Phase::kIdle},
      {"cut in the request line", "GET /api/v1/hea", {}, 0, Phase::kHead},
      {"cut before the empty line", "GET / HTTP/1.1\r\nHost: x\r\n", {}, 0, Phase::kHead},
      {"body cut short",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab",
       {},
       0,
       Phase::kBody},
      {"chunk cut short",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       {},
       0,
       Phase::kBody},
      {"trailer not ended",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
       {},
       0,
       Phase::kBody},
      {"one done, the next begun",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b",
       {{"GET", "/a"}},
       0,
       Phase::kHead},
  };
  for (const auto& c : cases) check(c);
}

TEST(HttpParser, Refusals) {
  // Traces: two spaces leave an empty target; a two-digit minor makes the version nine bytes
  // instead of eight; HTTP/2.0 is well formed but has major 2, hence 505; an inner CR stays in the
  // value as a control byte; the overlong chunk fails at its extra byte, where only a line end may
  // follow. The garbage input is built with an explicit length so that its leading zero byte is
  // kept.
  const Case cases[] = {
      {"garbage", std::string("\x00\xFF\x13garbage\r\n\r\n", 15), {}, 400, Phase::kFailed},
      {"no version", "GET /\r\n\r\n", {}, 400, Phase::kFailed},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", {}, 400, Phase::kFailed},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", {}, 400, Phase::kFailed},
      {"control byte in the target",
       std::string("GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n"),
       {},
       400,
       Phase::kFailed},
      {"lower-case version", "GET / http/1.1\r\n\r\n", {}, 400, Phase::kFailed},
      {"two-digit minor", "GET / HTTP/1.10\r\n\r\n", {}, 400, Phase::kFailed},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", {}, 505, Phase::kFailed},
      {"separator in the method", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", {}, 400, Phase::kFailed},
      {"folded header",
       "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n  c\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", {}, 400, Phase::kFailed},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", {}, 400, Phase::kFailed},
      {"empty header name", "GET / HTTP/1.1\r\nHost: x\r\n: x\r\n\r\n", {}, 400, Phase::kFailed},
      {"control byte in a value",
       "GET / HTTP/1.1\r\nHost: x\r\nA: b\x01\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"CR inside a line", "GET / HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n", {}, 400, Phase::kFailed},
      {"length not a number",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5a\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"signed length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"length list",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"lengths disagree",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {},
       400,
       Phase::kFailed},
      {"coding and length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"coding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"unknown coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       {},
       501,
       Phase::kFailed},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       {},
       501,
       Phase::kFailed},
      {"chunk size not hex",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {},
       400,
       Phase::kFailed},
      {"junk after the chunk size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n",
       {},
       400,
       Phase::kFailed},
      {"chunk longer than its size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       {},
       400,
       Phase::kFailed},
  };
  for (const auto& c : cases) check(c);
}

TEST(HttpParser, HostOnceInHttp11) {
  // A 1.7 request is stored as minor version 1, so it needs a Host just like 1.1. 67108865 is one
  // byte over the default 64 MiB body limit; framing is judged before the Host count, hence 413
  // even with no Host.
  const Case cases[] = {
      {"HTTP/1.1 with one Host", "GET / HTTP/1.1\r\nhost: 127.0.0.1:1\r\n\r\n", {{"GET", "/"}}},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX: 1\r\n\r\n", {}, 400, Phase::kFailed},
      {"a later 1.x without Host", "GET / HTTP/1.7\r\n\r\n", {}, 400, Phase::kFailed},
      {"two Host, the same name",
       "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"two Host, other names",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: evil.example\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"HTTP/1.0 needs none", "GET / HTTP/1.0\r\n\r\n", {{"GET", "/", "", false, 0}}},
      {"HTTP/1.0 with two",
       "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
       {},
       400,
       Phase::kFailed},
      {"a body without Host is refused before it",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       {},
       400,
       Phase::kFailed},
      // A length over the limit is answered as such, Host or not.
      {"a length over the limit comes first",
       "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
       {},
       413,
       Phase::kFailed},
  };
  for (const auto& c : cases) check(c);
}

TEST(HttpParser, StopsAtTheEndOfAHeadThatAnnouncesABody) {
  // Runs once with Content-Length and once with chunked framing; the body strings differ, but both
  // decode to body.
  for (std::string framing : {"Content-Length: 4\r\n", "Transfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(framing);
    const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n";
    const std::string body =
        framing.starts_with("Content") ? "body" : std::string("4\r\nbody\r\n0\r\n\r\n");
    // A pipelined GET follows the body, so the second feed must also stop at the end of the body
    // and return body.size(), not the rest.
    const std::string input = head + body + "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    RequestParser parser;
    // Not a byte of the body is taken with the head, so that the head can be judged first.
    EXPECT_EQ(parser.feed(input), head.size());
    ASSERT_EQ(parser.phase(), Phase::kBody);
    EXPECT_EQ(parser.head().method, "POST");
    EXPECT_EQ(parser.head().target, "/a");
    // Two fields: Host and the framing header.
    EXPECT_EQ(parser.head().headers.size(), 2u);
    EXPECT_EQ(parser.head().body, "");
    EXPECT_EQ(parser.feed(std::string_view(input).substr(head.size())), body.size());
    ASSERT_EQ(parser.phase(), Phase::kComplete);
    EXPECT_EQ(parser.take().body, "body");
  }
  // Without a body the request is complete at the end of its head, as before.
  RequestParser parser;
  // The head is 16 + 9 + 2 = 27 bytes; the trailing GET stays with the caller.
  EXPECT_EQ(parser.feed("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET"), 27u);
  EXPECT_EQ(parser.phase(), Phase::kComplete);
}

TEST(HttpParser, Limits) {
  const Limits small = small_limits();
  // GET / HTTP/1.1 is 14 bytes, so 18 letters of target make the line exactly 32, the request_line
  // limit; one letter more makes 33 and a 414.
  const std::string line_at_limit = "GET /" + std::string(32 - 14, 'a') + " HTTP/1.1";
  ASSERT_EQ(line_at_limit.size(), 32u);
  // Worked numbers: the A field would bring the head to 150 bytes, past 128; the fourth field
  // arrives when three are already held; Content-Length 17 is one over 16, and the 23-digit length
  // saturates at 17 instead of overflowing; chunks of 8 and 9 exceed 16 in sum; the long hex size
  // passes 16 at its second digit, before any overflow.
  const Case cases[] = {
      {"request line at the limit",
       line_at_limit + "\r\nHost: x\r\n\r\n",
       {{"GET", "/" + std::string(18, 'a')}},
       0,
       Phase::kIdle,
       small},
      {"request line over the limit",
       "GET /" + std::string(19, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {},
       414,
       Phase::kFailed,
       small},
      {"endless request line", "GET /" + std::string(1000, 'a'), {}, 414, Phase::kFailed, small},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nA: " + std::string(120, 'b') + "\r\n\r\n",
       {},
       431,
       Phase::kFailed,
       small},
      {"fields at the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nB: 2\r\nC: 3\r\n\r\n",
       {{"GET", "/"}},
       0,
       Phase::kIdle,
       small},
      {"too many fields",
       "GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n",
       {},
       431,
       Phase::kFailed,
       small},
      {"body at the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'x'),
       {{"POST", "/", std::string(16, 'x')}},
       0,
       Phase::kIdle,
       small},
      {"length over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n",
       {},
       413,
       Phase::kFailed,
       small},
      {"length beyond 64 bits",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       {},
       413,
       Phase::kFailed,
       small},
      {"chunks adding up past the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n",
       {},
       413,
       Phase::kFailed,
       small},
      {"chunk size beyond 64 bits",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\n",
       {},
       413,
       Phase::kFailed,
       small},
      // Stray line ends count towards the next head; the head limit is reached before the
      // request line's, wherever the reads cut the bytes.
      {"stray line ends before a long line",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(110, '\n') + std::string(40, 'x') + "\n",
       {{"GET", "/"}},
       431,
       Phase::kFailed,
       small},
      {"chunk-size line at its limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(4096, '0') +
           "\r\n\r\n",
       {{"POST", "/"}},
       0,
       Phase::kIdle,
       small},
      {"chunk-size line over its limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(4097, '0') +
           "\r\n\r\n",
       {},
       400,
       Phase::kFailed,
       small},
      {"endless trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " +
           std::string(200, 't'),
       {},
       431,
       Phase::kFailed,
       small},
  };
  // More traces: after the 110 stray line ends only 19 head bytes remain, and the 19th x brings
  // the head to 129 while that line is just 19 bytes long. 4096 zeros are a valid zero size,
  // giving an empty body, while 4097 is malformed, hence 400 rather than 413. The trailer is
  // counted from zero against the 128-byte head limit, so its 203 bytes fail.
  for (const auto& c : cases) check(c);

  // The default body limit is the service's 64 MiB, exactly.
  Case at_default{"64 MiB announced",
                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n",
                  {},
                  0,
                  Phase::kBody};
  // The parser stops after the head announcing 64 MiB without taking body bytes, and the input
  // ends there, so the result is kBody with no failure.
  check(at_default);
  Case over_default{"one byte more",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n",
                    {},
                    413,
                    Phase::kFailed};
  // One byte more is refused from the head alone.
  check(over_default);
}

TEST(HttpParser, HeadersKeepOrderCaseAndTrimOnlySpaces) {
  RequestParser parser;
  // Covers a value with no space after the colon, tabs and spaces trimmed from both ends, a
  // repeated name in another case kept as a separate field, an empty value, and inner double
  // spaces kept. The name ends at the first colon, so the port's colon stays in the value.
  std::string input =
      "GET / HTTP/1.1\r\nHost:127.0.0.1:8765\r\nX-Murmel: \t ui \t\r\nx-murmel: UI\r\nEmpty:\r\n"
      "X-Text: \xEB\xB0\xA9  a  b\r\n\r\n";
  // With no body the whole input is one complete request, so feed takes every byte.
  EXPECT_EQ(parser.feed(input), input.size());
  ASSERT_EQ(parser.phase(), Phase::kComplete);
  Request request = parser.take();
  const std::vector<Field> expected = {{"Host", "127.0.0.1:8765"},
                                       {"X-Murmel", "ui"},
                                       {"x-murmel", "UI"},
                                       {"Empty", ""},
                                       {"X-Text", "\xEB\xB0\xA9  a  b"}};
  EXPECT_EQ(request.headers, expected);
  // The parser starts over cleanly for the next request.
  EXPECT_EQ(parser.phase(), Phase::kIdle);
  std::string next = "GET /next HTTP/1.0\r\n\r\n";
  parser.feed(next);
  ASSERT_EQ(parser.phase(), Phase::kComplete);
  Request second = parser.take();
  EXPECT_EQ(second.target, "/next");
  EXPECT_TRUE(second.headers.empty());
  // HTTP/1.0 without Connection: keep-alive closes.
  EXPECT_FALSE(second.keep_alive);
}

TEST(HttpParser, StopsAtTheEndOfEachRequest) {
  RequestParser parser;
  std::string first = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  std::string input = first + "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  // The body {} is 2 bytes, so the head ends 2 bytes before the end of first.
  const std::size_t head = first.size() - 2;
  EXPECT_EQ(parser.feed(input), head);  // the end of the head, see below
  EXPECT_EQ(parser.feed(std::string_view(input).substr(head)), 2u);
  ASSERT_EQ(parser.phase(), Phase::kComplete);
  // Nothing more is taken until the request is collected.
  EXPECT_EQ(parser.feed(std::string_view(input).substr(first.size())), 0u);
  EXPECT_EQ(parser.take().body, "{}");
}

TEST(HttpParser, ExpectContinue) {
  struct ContinueCase {
    std::string head;
    bool expects;
  };
  // The second case checks that 100-Continue matches in another case; Content-Length 0 leaves the
  // request complete, not in kBody; an HTTP/1.0 head clears the flag.
  const ContinueCase cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      // No body to wait for, an HTTP/1.0 client, or another expectation: nothing to announce.
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 4\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RequestParser parser;
    // Only the head is fed, so a request that has a body stops in kBody.
    parser.feed(c.head);
    EXPECT_EQ(parser.expects_continue(), c.expects);
    // Once the body is in, the request is simply complete.
    parser.feed(parser.phase() == Phase::kBody && c.head.find("chunked") != std::string::npos
                    ? "4\r\nbody\r\n0\r\n\r\n"
                    : "body");
    // The flag only holds in kBody, so it reads false whether the body was fed or the request was
    // already complete.
    EXPECT_FALSE(parser.expects_continue());
  }
}

}  // namespace
}  // namespace murmel::http
