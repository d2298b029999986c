/*
 * Runs downloads on a fixed set of threads, one to a slot, and moves each slot from idle to handed
 * to finished and back to idle. The pass fills the record of an idle slot, hands it over, later
 * asks for a finished slot, reads the result and takes the slot back. Slot states change under
 * pool_lock, but the download itself runs without it, so jobs overlap and may end in another order
 * than they were handed out.
 */
#include "mirror/downloads.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "core/log.h"
#include "core/text.h"
#include "mirror/httpget.h"

namespace {

enum class SlotState { kIdle, kHanded, kFinished };

// "[16] ", the longest tag.
constexpr size_t kTagCapacity = 8;
static_assert(kTagCapacity - 1 <= kLogTagMax, "a worker's tag fits the log's");

struct Worker {
  pthread_t thread;
  std::condition_variable wake;  // a job was handed over, or the end came
  SlotState state = SlotState::kIdle;  // guarded by pool_lock
  DownloadJob job;  // the pass's while idle or finished, the worker's while handed
};

// Guards every Worker's state and ending; finished is signalled to the
// pass whenever a job ends.
std::mutex pool_lock;
std::condition_variable finished;
Worker workers[kHttpSlots];
size_t worker_count = 0;  // the pass's own: workers never read it
bool ending = false;      // guarded by pool_lock

void* run_worker(void* arg) {
  size_t slot = reinterpret_cast<uintptr_t>(arg);
  Worker& self = workers[slot];
  char tag[kTagCapacity];
  format_bounded(tag, sizeof tag, "[%u] ", static_cast<unsigned>(slot + 1));
  log_set_thread_tag(tag);
  std::unique_lock<std::mutex> hold(pool_lock);
  for (;;) {
    // The condition is tested before sleeping, so a job handed over before this thread first gets
    // here is not missed.
    self.wake.wait(hold, [&] { return self.state == SlotState::kHanded || ending; });
    // A handed job wins over the end: it is still run, and the thread leaves on the next round.
    if (self.state != SlotState::kHanded) return nullptr;
    hold.unlock();
    DownloadJob& job = self.job;
    job.result = httpget_in_slot(slot, job.channel, job.name, job.expected_size, &job.downloaded);
    hold.lock();
    self.state = SlotState::kFinished;
    finished.notify_one();
  }
}

}  // namespace

bool downloads_start(size_t count) {
  // Workers that already run are kept as they are, even when count differs from their number.
  if (worker_count > 0) return true;
  if (count > kHttpSlots) count = kHttpSlots;
  ending = false;
  for (size_t slot = 0; slot < count; ++slot) {
    workers[slot].state = SlotState::kIdle;
    if (pthread_create(&workers[slot].thread, nullptr, run_worker,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(slot))) != 0) {
      log_message(0, "sync_channel(): pthread_create() failed, %lu downloads at once.",
                  static_cast<unsigned long>(slot));
      break;
    }
    // Raised only after a successful create, so scans and joins touch existing threads only: if
    // slot 2 fails, slots 0 and 1 carry on and the count stays 2.
    worker_count = slot + 1;
  }
  return worker_count > 0;
}

size_t downloads_workers() { return worker_count; }

size_t downloads_idle_slot() {
  std::lock_guard<std::mutex> hold(pool_lock);
  for (size_t slot = 0; slot < worker_count; ++slot) {
    if (workers[slot].state == SlotState::kIdle) return slot;
  }
  return kNoSlot;
}

DownloadJob& downloads_job(size_t slot) { return workers[slot].job; }

void downloads_hand(size_t slot) {
  std::lock_guard<std::mutex> hold(pool_lock);
  workers[slot].state = SlotState::kHanded;
  workers[slot].wake.notify_one();
}

bool downloads_busy(size_t slot) {
  std::lock_guard<std::mutex> hold(pool_lock);
  return workers[slot].state != SlotState::kIdle;
}

namespace {

// Guarded by pool_lock.
bool any_handed() {
  for (size_t slot = 0; slot < worker_count; ++slot) {
    if (workers[slot].state == SlotState::kHanded) return true;
  }
  return false;
}

}  // namespace

size_t downloads_next_finished(long long wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::unique_lock<std::mutex> hold(pool_lock);
  for (;;) {
    for (size_t slot = 0; slot < worker_count; ++slot) {
      if (workers[slot].state == SlotState::kFinished) return slot;
    }
    // With no job handed over, nobody would signal finished, and an unbounded wait would never
    // return.
    if (wait_ms == 0 || !any_handed()) return kNoSlot;
    if (wait_ms == kUntilOneEnds) {
      finished.wait(hold);
    } else if (finished.wait_until(hold, deadline) == std::cv_status::timeout) {
      // A job may end just as the time runs out; the next round scans once more, then leaves
      // through the zero check.
      wait_ms = 0;  // one last look
    }
  }
}

bool downloads_out() {
  std::lock_guard<std::mutex> hold(pool_lock);
  return any_handed();
}

void downloads_take_back(size_t slot) {
  std::lock_guard<std::mutex> hold(pool_lock);
  workers[slot].state = SlotState::kIdle;
}

void downloads_end() {
  if (worker_count == 0) return;
  {
    // Released before the joins, since a woken worker needs pool_lock to see ending and return.
    std::lock_guard<std::mutex> hold(pool_lock);
    ending = true;
    for (size_t slot = 0; slot < worker_count; ++slot) workers[slot].wake.notify_one();
  }
  for (size_t slot = 0; slot < worker_count; ++slot) pthread_join(workers[slot].thread, nullptr);
  worker_count = 0;
}
