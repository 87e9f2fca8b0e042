#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Where a web thread hands work to the main thread and waits, bounded, for its result. The
// main thread never waits for the asker: work the asker gave up on before the main thread
// came to it is skipped, so it either runs whole and is answered, or does not run at all.
//
//   MainThreadCalls calls{post};                       // post queues a call to the main thread
//   std::optional<int> n = calls.Call<int>([&] { return slot.Bitrate; }, 10s, 30s);
//   if (!n) ... the main thread did not answer: nothing was done
class MainThreadCalls {
 public:
  // Queues a call to the main thread and returns at once.
  using PostFunction = std::function<void(std::function<void()>)>;

  explicit MainThreadCalls(PostFunction _post) : post(std::move(_post)) {}

  // Asker (any thread but the main one): runs work on the main thread. Waits at most
  // start_timeout for the main thread to begin it, then at most finish_timeout for it to
  // end. No value when there is no main thread to post to, the calls are closed, the main
  // thread did not begin in time (the work is then never run) or did not end in time (it
  // may still end; its result is dropped); began (when given) tells the last two apart.
  // Exceptions of work reach the asker.
  template <typename T>
  std::optional<T> Call(std::function<T()> work, std::chrono::milliseconds start_timeout,
                        std::chrono::milliseconds finish_timeout, bool *began = nullptr);

  // Main thread: wakes every asker, which gives up, and refuses new calls; for the web
  // server's stop, which joins the askers' threads. Open() takes calls again.
  void Close();
  void Open();

 private:
  enum class Stage { Waiting, GivenUp, Running, Done };
  struct State {
    Stage stage = Stage::Waiting;
    std::exception_ptr failure;
  };

  // Shared with the queued calls, which may outlive an asker that gave up.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
  };

  PostFunction post;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

template <typename T>
std::optional<T> MainThreadCalls::Call(std::function<T()> work, std::chrono::milliseconds start_timeout,
                                       std::chrono::milliseconds finish_timeout, bool *began) {
  if (began) *began = false;
  if (!post) return std::nullopt;
  auto state = std::make_shared<State>();
  auto result = std::make_shared<std::optional<T>>();
  {
    std::lock_guard g{shared->mutex};
    if (shared->closed) return std::nullopt;
  }
  post([shared = shared, state, result, work = std::move(work)] {
    {
      std::lock_guard g{shared->mutex};
      if (state->stage == Stage::GivenUp) return;
      state->stage = Stage::Running;
      shared->changed.notify_all();
    }
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value = work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard g{shared->mutex};
    *result = std::move(value);
    state->failure = failure;
    state->stage = Stage::Done;
    shared->changed.notify_all();
  });
  std::unique_lock lock{shared->mutex};
  auto deadline = std::chrono::steady_clock::now() + start_timeout;
  shared->changed.wait_until(lock, deadline,
                             [&] { return shared->closed || state->stage != Stage::Waiting; });
  if (state->stage == Stage::Waiting) {
    state->stage = Stage::GivenUp;
    return std::nullopt;
  }
  if (began) *began = true;
  deadline = std::chrono::steady_clock::now() + finish_timeout;
  if (!shared->changed.wait_until(lock, deadline, [&] { return state->stage == Stage::Done; }))
    return std::nullopt;
  if (state->failure) std::rethrow_exception(state->failure);
  return std::move(*result);
}
