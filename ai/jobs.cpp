/*
 * Keeps every job in one process-wide map, built on first use and guarded by one mutex that each
 * function holds for its whole body. A worker appending text and a poller reading it therefore
 * never see a half-changed record. create_job sweeps old finished jobs before issuing the next id,
 * and finish_job fixes the status once. job_view and job_record copy data out under the lock,
 * while cancellation goes through a shared atomic flag that a caller can hold and set without the
 * lock.
 */
#include "ai/jobs.h"

#include <map>
#include <mutex>
#include <utility>

namespace murmel {
namespace {

// next_id only grows, so a swept id is never issued again; clock stays empty unless a test
// replaces it.
struct Registry {
  std::mutex mutex;
  std::map<JobId, JobRecord> jobs;
  JobId next_id = 1;
  std::function<JobClock::time_point()> clock;
};

Registry& registry() {
  // A function-local static is constructed exactly once, on the first call, even when threads race
  // to it.
  static Registry instance;
  return instance;
}

// Called with the registry mutex held.
JobClock::time_point clock_now(const Registry& r) {
  return r.clock ? r.clock() : JobClock::now();
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

JobId create_job(std::string_view kind, Json meta) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const JobClock::time_point now = clock_now(r);
  // The sweep runs before the new record is added, and only finished jobs qualify. With the
  // 1800-second keep, a job finished at minute 0 survives a creation at minute 29 and is erased by
  // one at minute 31.
  std::erase_if(r.jobs, [&](const auto& entry) {
    const auto& finished = entry.second.finished;
    return finished && now - *finished >= kJobKeep;
  });
  const JobId id = r.next_id++;
  JobRecord record;
  record.kind = std::string(kind);
  // A meta that is not an object is replaced by an empty one, so set_job_meta can always add
  // members by name.
  record.meta = meta.is_object() ? std::move(meta) : Json::object();
  record.started = now;
  r.jobs.emplace(id, std::move(record));
  return id;
}

void append_job_text(JobId id, std::string_view text) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.jobs.find(id); it != r.jobs.end()) it->second.text.append(text);
}

void set_job_meta(JobId id, std::string_view name, Json value) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.jobs.find(id); it != r.jobs.end()) {
    it->second.meta[std::string(name)] = std::move(value);
  }
}

void set_job_progress(JobId id, Json value) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.jobs.find(id); it != r.jobs.end()) it->second.progress = std::move(value);
}

void finish_job(JobId id, std::optional<std::string> error) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.jobs.find(id);
  if (it == r.jobs.end() || it->second.finished) return;
  JobRecord& job = it->second;
  // The cancel flag outranks the error argument, so a worker that was asked to stop reports
  // cancelled even if its model call failed.
  if (job.cancel->load()) {
    // The model call's own "cancelled" error says nothing the status does not.
    job.status = "cancelled";
    job.error.reset();
  } else if (error) {
    job.status = "error";
    job.error = std::move(error);
  } else {
    job.status = "done";
  }
  job.finished = clock_now(r);
}

std::optional<Json> job_view(JobId id, std::uint64_t from) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.jobs.find(id);
  if (it == r.jobs.end()) return std::nullopt;
  const JobRecord& job = it->second;
  std::string_view text = job.text;
  std::string_view delta;
  // Example: with 16 bytes of text, from 10 at a character start yields bytes 10 to 15, from 16 or
  // 500 yields nothing, and offset stays 16 either way.
  if (from < text.size()) {
    // A poller that lost its place mid-character starts over rather than read half a character.
    delta = is_continuation_byte(text[from]) ? text : text.substr(from);
  }
  return Json{{"ok", true},
              {"id", id},
              {"kind", job.kind},
              {"status", job.status},
              {"error", job.error ? Json(*job.error) : Json(nullptr)},
              {"delta", delta},
              {"offset", text.size()},
              {"progress", job.progress},
              {"meta", job.meta}};
}

std::shared_ptr<std::atomic<bool>> job_cancel_flag(JobId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.jobs.find(id);
  // The returned pointer shares ownership, so the flag stays usable after the record itself is
  // swept.
  return it == r.jobs.end() ? nullptr : it->second.cancel;
}

bool cancel_job(JobId id) {
  auto flag = job_cancel_flag(id);
  if (!flag) return false;
  // Stored outside the registry lock; the atomic makes the write visible to the worker without it.
  flag->store(true);
  return true;
}

std::optional<JobId> running_job(std::string_view kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The map iterates in ascending id order and ids increase with creation, which is what makes the
  // first match the oldest.
  for (const auto& [id, job] : r.jobs) {
    if (job.kind == kind && !job.finished) return id;
  }
  return std::nullopt;
}

std::optional<JobRecord> job_record(JobId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.jobs.find(id);
  if (it == r.jobs.end()) return std::nullopt;
  return it->second;
}

void set_job_clock_for_testing(std::function<JobClock::time_point()> clock) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.clock = std::move(clock);
}

}  // namespace murmel
