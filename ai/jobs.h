#pragma once
// The in-memory registry of AI jobs: a chat answer or a graph extraction runs on its own thread
// while the page polls for streamed text and progress, and may ask it to stop.
//
// Every operation is thread-safe: the registry is one process-wide map behind one mutex, taken only
// to copy or change a record, never during a model call or database work. Jobs live only in this
// process; a finished job is swept kJobKeep after it ended, at the next create_job. Operations on
// an id that is not (or no longer) in the registry do nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace murmel {

using JobId = std::uint64_t;
using JobClock = std::chrono::steady_clock;

// How long a finished job stays readable.
inline constexpr std::chrono::seconds kJobKeep{1800};

inline constexpr std::string_view kJobChat = "chat";
inline constexpr std::string_view kJobExtract = "extract";

struct JobRecord {
  std::string kind;                // kJobChat or kJobExtract
  std::string status = "running";  // "running", then exactly one of "done", "error", "cancelled"
  std::string text;                // the streamed answer so far
  std::optional<std::string> error;
  Json progress;  // null until set; replaced as a whole
  Json meta = Json::object();
  JobClock::time_point started;
  std::optional<JobClock::time_point> finished;
  // Set by the cancel route, read by the worker (and by the model call it makes).
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// Sweeps finished jobs that ended kJobKeep or more ago (running ones always stay), then registers a
// running job with `meta` (an object) and returns its id: 1, 2, ... never reused in this process.
JobId create_job(std::string_view kind, Json meta);
void append_job_text(JobId id, std::string_view text);
// Sets one member of the meta object (appended when new).
void set_job_meta(JobId id, std::string_view name, Json value);
void set_job_progress(JobId id, Json value);
// Ends the job: "cancelled" when its cancel flag is set (the error is then dropped), else "error"
// with `error`, else "done". A job ends once; later calls change nothing.
void finish_job(JobId id, std::optional<std::string> error);

// The poll document: {"ok": true, id, kind, status, error, delta, offset, progress, meta}. `delta`
// is the text from byte `from` on: empty when `from` lies at or past the end, the whole text when
// `from` falls inside a character. `offset` is the text's length in bytes. nullopt: no such job.
std::optional<Json> job_view(JobId id, std::uint64_t from);

// The job's cancel flag, shared with the record; nullptr when there is no such job.
std::shared_ptr<std::atomic<bool>> job_cancel_flag(JobId id);
// Asks the job to stop. Returns whether the job exists (a finished one included).
bool cancel_job(JobId id);
// A running job of `kind`, the oldest when several run.
std::optional<JobId> running_job(std::string_view kind);
// A copy of the record, for readers that want more than the poll document.
std::optional<JobRecord> job_record(JobId id);

// Replaces the registry's clock (started, finished and the sweep read it); an empty function
// restores the steady clock. For tests of the sweep.
void set_job_clock_for_testing(std::function<JobClock::time_point()> clock);

}  // namespace murmel
