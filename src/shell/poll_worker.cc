/*
 * One thread takes jobs from a mutex-guarded deque and runs them in turn, and _running with
 * _waiting tells callers whether it is busy.
 */
#include "shell/poll_worker.h"

#include <utility>

PollWorker::PollWorker() : _thread([this] { serve(); }) {}

PollWorker::~PollWorker() {
  {
    const std::lock_guard lock(_mutex);
    _stopping = true;
    // With the waiting jobs gone, serve sees _stopping after the running job and starts no more.
    _waiting.clear();
  }
  _wake.notify_one();
  _thread.join();
}

bool PollWorker::run_if_idle(Job job) {
  {
    const std::lock_guard lock(_mutex);
    if (_running || !_waiting.empty()) return false;
    _waiting.push_back(std::move(job));
  }
  _wake.notify_one();
  return true;
}

void PollWorker::run_after(Job job) {
  {
    const std::lock_guard lock(_mutex);
    _waiting.push_back(std::move(job));
  }
  _wake.notify_one();
}

bool PollWorker::busy() const {
  const std::lock_guard lock(_mutex);
  return _running || !_waiting.empty();
}

void PollWorker::serve() {
  std::unique_lock lock(_mutex);
  while (true) {
    _wake.wait(lock, [this] { return _stopping || !_waiting.empty(); });
    if (_stopping) return;
    Job job = std::move(_waiting.front());
    _waiting.pop_front();
    _running = true;
    // Unlocked while the job runs, so callers can queue jobs or ask busy meanwhile.
    lock.unlock();
    job();
    lock.lock();
    _running = false;
  }
}
