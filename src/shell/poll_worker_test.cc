/*
 * Checks PollWorker's order, its refusals and its shutdown, using promises to hold a job back and
 * to learn when one has run.
 */
#include "shell/poll_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PollWorker, RunsOneJobAtATimeInOrderAwayFromTheCaller) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> started;
  std::mutex mutex;
  std::vector<std::string> ran;
  const auto record = [&](const char* name) {
    const std::lock_guard lock(mutex);
    ran.emplace_back(name);
  };
  std::promise<void> last_done;
  {
    PollWorker worker;
    EXPECT_FALSE(worker.busy());
    ASSERT_TRUE(worker.run_if_idle([&] {
      started.set_value(std::this_thread::get_id());
      // Holding the first job until release keeps the worker running through the refusal checks.
      released.wait();
      record("first");
    }));
    EXPECT_NE(started.get_future().get(), std::this_thread::get_id());
    EXPECT_TRUE(worker.busy());
    EXPECT_FALSE(worker.run_if_idle([&] { record("refused while one runs"); }));
    worker.run_after([&] { record("queued"); });
    // A queued job also counts as busy, so run_if_idle refuses here as well.
    EXPECT_FALSE(worker.run_if_idle([&] { record("refused while one waits"); }));
    worker.run_after([&] {
      record("queued second");
      last_done.set_value();
    });
    release.set_value();
    // The destructor drops waiting jobs, so the test waits for the last one before the worker
    // leaves scope.
    last_done.get_future().wait();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "queued", "queued second"}));
}

TEST(PollWorker, DestructionWaitsForTheRunningJob) {
  std::promise<void> started;
  bool finished = false;
  {
    PollWorker worker;
    worker.run_after([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    started.get_future().wait();
  }
  // The destructor joined the thread only after the sleeping job ended.
  EXPECT_TRUE(finished);
}

}  // namespace
