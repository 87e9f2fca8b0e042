// Web threads handing work to the main thread: the answer comes back, work given up before
// the main thread came to it never runs, and closing wakes every asker at once. The main
// thread here is a thread of the test that runs what is posted, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/MainThreadCalls.h"

namespace {

using namespace std::chrono_literals;

// A stand-in for the main thread's event loop.
class MainLoop {
 public:
  MainLoop() : thread([this] { Run(); }) {}
  ~MainLoop() {
    {
      std::lock_guard g{mutex};
      ending = true;
    }
    wake.notify_all();
    thread.join();
  }
  MainThreadCalls::PostFunction Poster() {
    return [this](std::function<void()> call) {
      std::lock_guard g{mutex};
      queue.push_back(std::move(call));
      posted++;
      wake.notify_all();
    };
  }
  std::atomic<int> posted{0};
  // Runs f on the loop, as the main thread's own work between posted calls.
  void RunOnLoop(std::function<void()> f) { Poster()(std::move(f)); }

 private:
  void Run() {
    std::unique_lock lock{mutex};
    for (;;) {
      wake.wait(lock, [&] { return ending || !queue.empty(); });
      if (queue.empty()) return;
      auto call = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      call();
      lock.lock();
    }
  }
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool ending = false;
  std::thread thread;
};

// A gate the main thread waits at until the test opens it (a busy main thread).
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(MainThreadCalls, AnswersAndFailuresComeBack) {
  MainLoop loop;
  MainThreadCalls calls{loop.Poster()};
  std::thread::id ran_on;
  bool began = false;
  std::optional<int> n = calls.Call<int>(
      [&] {
        ran_on = std::this_thread::get_id();
        return 42;
      },
      10s, 10s, &began);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 42);
  EXPECT_TRUE(began);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_THROW(calls.Call<int>([]() -> int { throw std::runtime_error("refused"); }, 10s, 10s),
               std::runtime_error);

  // Without a main thread to post to there is no answer, and nothing waits.
  MainThreadCalls nowhere{nullptr};
  EXPECT_FALSE(nowhere.Call<int>([] { return 1; }, 10s, 10s).has_value());
}

// A busy main thread: the asker gives up, and the work it gave up on never runs, even when
// the main thread comes to it later.
TEST(MainThreadCalls, WorkGivenUpBeforeItBeganNeverRuns) {
  MainLoop loop;
  MainThreadCalls calls{loop.Poster()};
  Gate busy;
  loop.RunOnLoop([f = busy.opened] { f.wait(); });
  std::atomic<int> runs{0};
  bool began = true;
  EXPECT_FALSE(calls.Call<int>([&] { return ++runs; }, 100ms, 10s, &began).has_value());
  EXPECT_FALSE(began);
  busy.open.set_value();
  // Everything posted after the skipped work has run once this answers.
  EXPECT_EQ(calls.Call<int>([&] { return runs.load(); }, 10s, 10s), 0);
  EXPECT_EQ(runs.load(), 0);
}

// Work that began but runs past the second bound: the asker is told it began (as soon as it
// did, not at the first bound, which is longer than the test may take); the work ends on its
// own later and its result goes nowhere.
TEST(MainThreadCalls, WorkThatRunsLongIsToldApart) {
  MainLoop loop;
  MainThreadCalls calls{loop.Poster()};
  Gate slow;
  std::atomic<bool> finished{false};
  bool began = false;
  EXPECT_FALSE(calls
                   .Call<int>(
                       [&, f = slow.opened] {
                         f.wait();
                         finished = true;
                         return 1;
                       },
                       1h, 100ms, &began)
                   .has_value());
  EXPECT_TRUE(began);
  slow.open.set_value();
  EXPECT_EQ(calls.Call<bool>([&] { return finished.load(); }, 10s, 10s), true);
}

// The web server's stop joins the askers' threads: closing must wake them at once rather than
// after their bound (here far longer than the test may take), and refuse new calls until
// opened again.
TEST(MainThreadCalls, ClosingWakesEveryAsker) {
  MainLoop loop;
  MainThreadCalls calls{loop.Poster()};
  Gate busy;
  loop.RunOnLoop([f = busy.opened] { f.wait(); });
  std::atomic<int> runs{0};
  std::vector<std::future<std::optional<int>>> askers;
  for (int i = 0; i < 3; i++)
    askers.push_back(
        std::async(std::launch::async, [&] { return calls.Call<int>([&] { return ++runs; }, 1h, 1h); }));
  // Every asker waits (its call queued behind the busy one) when the close comes.
  while (loop.posted.load() < 4) std::this_thread::yield();
  calls.Close();
  for (auto &a : askers) EXPECT_FALSE(a.get().has_value());
  EXPECT_FALSE(calls.Call<int>([] { return 1; }, 1h, 1h).has_value());
  busy.open.set_value();
  calls.Open();
  EXPECT_EQ(calls.Call<int>([&] { return runs.load(); }, 10s, 10s), 0);
}

}  // namespace
