/*
 * Exercises the job registry only through its public functions: poll offsets across multi-byte
 * Hangul, member-wise meta and progress updates, the one-time finish with cancel precedence,
 * lookup of a running job by kind, and the timed sweep under a fake clock. All tests share the one
 * process-wide registry, so each finishes the jobs it started. A job left running would otherwise
 * be returned by running_job in a later test as the oldest of its kind.
 */
#include "ai/jobs.h"

#include <gtest/gtest.h>

#include <chrono>

namespace murmel {
namespace {

using namespace std::chrono_literals;

TEST(Jobs, PollingReturnsTheTextFromTheCallersOffset) {
  const JobId id = create_job(kJobChat, Json{{"model", "m"}});
  append_job_text(id, "회의는 ");  // 3 × 3 + 1 bytes
  append_job_text(id, "내일");
  auto all = job_view(id, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(dump_compact(*all),
            R"({"ok":true,"id":)" + std::to_string(id) +
                R"(,"kind":"chat","status":"running","error":null,"delta":"회의는 내일",)"
                R"("offset":16,"progress":null,"meta":{"model":"m"}})");

  // Each case pairs a poll offset with the delta it should get. 회의는 plus the space is 10 bytes, so
  // 10 is where 내 begins and 11 falls on its second byte.
  struct Case {
    std::uint64_t from;
    const char* delta;
  } cases[] = {
      {10, "내일"},         // a character boundary
      {16, ""},             // the end: nothing new
      {500, ""},            // past the end
      {11, "회의는 내일"},  // inside 내: the whole text again
      {1, "회의는 내일"},   // inside 회
  };
  for (const auto& c : cases) {
    auto view = job_view(id, c.from);
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["delta"], c.delta) << c.from;
    EXPECT_EQ((*view)["offset"], 16) << c.from;
  }
  // create_job starts next_id at 1, so 0 names no job.
  EXPECT_FALSE(job_view(0, 0));  // ids start at 1
  finish_job(id, std::nullopt);
}

TEST(Jobs, MetaAndProgressAreSetByMember) {
  const JobId id = create_job(kJobExtract, Json{{"provider", "Ollama"}});
  set_job_progress(id, Json{{"done", 0}, {"total", 3}});
  // This call drops the total member rather than merging into the earlier object.
  set_job_progress(id, Json{{"done", 1}});  // replaced as a whole
  set_job_meta(id, "summary", Json{{"done", 3}});
  set_job_meta(id, "provider", "Gemini");  // an existing member keeps its place
  auto view = job_view(id, 0);
  ASSERT_TRUE(view);
  EXPECT_EQ(dump_compact((*view)["progress"]), R"({"done":1})");
  EXPECT_EQ(dump_compact((*view)["meta"]), R"({"provider":"Gemini","summary":{"done":3}})");
  finish_job(id, std::nullopt);
}

TEST(Jobs, FinishingSetsTheStatusOnce) {
  const JobId done = create_job(kJobChat, Json::object());
  finish_job(done, std::nullopt);
  // finish_job returns early on a job that already ended, so this error is never recorded.
  finish_job(done, "늦은 오류");
  EXPECT_EQ((*job_view(done, 0))["status"], "done");
  EXPECT_EQ((*job_view(done, 0))["error"], nullptr);

  const JobId failed = create_job(kJobChat, Json::object());
  finish_job(failed, "연결하지 못했습니다.");
  EXPECT_EQ((*job_view(failed, 0))["status"], "error");
  EXPECT_EQ((*job_view(failed, 0))["error"], "연결하지 못했습니다.");

  // The model call ends with its own cancellation error; the job reports only the cancel.
  const JobId cancelled = create_job(kJobChat, Json::object());
  EXPECT_TRUE(cancel_job(cancelled));
  EXPECT_TRUE(job_cancel_flag(cancelled)->load());
  finish_job(cancelled, "취소했습니다.");
  EXPECT_EQ((*job_view(cancelled, 0))["status"], "cancelled");
  EXPECT_EQ((*job_view(cancelled, 0))["error"], nullptr);

  // An id far beyond any issued one exercises the no-such-job path of both functions.
  EXPECT_FALSE(cancel_job(987654321));
  EXPECT_EQ(job_cancel_flag(987654321), nullptr);
}

TEST(Jobs, RunningJobIsFoundByKindUntilItEnds) {
  const JobId chat = create_job(kJobChat, Json::object());
  const JobId extract = create_job(kJobExtract, Json::object());
  EXPECT_EQ(running_job(kJobExtract), extract);
  finish_job(extract, std::nullopt);
  EXPECT_EQ(running_job(kJobExtract), std::nullopt);
  EXPECT_EQ(running_job(kJobChat), chat);
  finish_job(chat, std::nullopt);
}

class JobSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads now_ on every call, so advancing now_ moves the registry's clock. TearDown
    // clears it so later tests run on the steady clock again.
    set_job_clock_for_testing([this] { return now_; });
  }
  void TearDown() override { set_job_clock_for_testing({}); }

  JobClock::time_point now_ = JobClock::now();
};

TEST_F(JobSweep, FinishedJobsGoHalfAnHourAfterTheyEndedAtTheNextCreation) {
  const JobId running = create_job(kJobChat, Json::object());
  const JobId finished = create_job(kJobChat, Json::object());
  finish_job(finished, std::nullopt);

  // 29 minutes is under the 1800-second keep, so the creation below leaves the finished job in
  // place.
  now_ += 29min;
  create_job(kJobChat, Json::object());
  EXPECT_TRUE(job_view(finished, 0));

  // Now 31 minutes past the finish: the job is older than the keep, but it stays readable until
  // the next create_job erases it.
  now_ += 2min;
  EXPECT_TRUE(job_view(finished, 0));  // only a creation sweeps
  const JobId next = create_job(kJobChat, Json::object());
  EXPECT_FALSE(job_view(finished, 0));
  EXPECT_TRUE(job_view(running, 0));  // running jobs are never swept
  EXPECT_GT(next, finished);          // ids are not reused
  finish_job(running, std::nullopt);
}

}  // namespace
}  // namespace murmel
