#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The one thread on which the status-bar program runs its polls, so that the
// toolkit's thread never waits on the network or the disk. Jobs run one at a
// time, in the order they were accepted. A job touches the core only; what it
// shows goes to the toolkit through Toolkit::run_on_main.
class PollWorker {
 public:
  using Job = std::function<void()>;

  PollWorker();
  // Waits for the running job, drops those still waiting, ends the thread.
  ~PollWorker();
  PollWorker(const PollWorker&) = delete;
  PollWorker& operator=(const PollWorker&) = delete;

  // Starts `job` when no job runs or waits; otherwise drops it and returns
  // false.
  bool run_if_idle(Job job);
  // Runs `job` after every job that runs or waits now.
  void run_after(Job job);
  // Whether a job runs or waits.
  bool busy() const;

 private:
  void serve();

  mutable std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<Job> _waiting;
  bool _running = false;
  bool _stopping = false;
  std::thread _thread;  // last: started once everything above is ready
};
