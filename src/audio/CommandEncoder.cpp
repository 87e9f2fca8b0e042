#include "audio/CommandEncoder.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/EncoderStatus.h"
#include "audio/Mixer.h"

namespace {

constexpr size_t ERROR_TAIL_BYTES = 2048;
constexpr int POLL_MS = 200;

std::mutex live_mutex;
std::vector<std::shared_ptr<CommandEncoder>> live_encoders;  // started, not yet reaped

std::string LastLine(const std::string &text) {
  size_t end = text.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return {};
  size_t start = text.find_last_of("\r\n", end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start + 1);
}

}  // namespace

CommandEncoder::CommandEncoder(const std::vector<std::string> &argv, DWORD rate)
    : program(argv.empty() ? std::string{} : argv[0]),
      process(argv),
      queue(size_t{rate} * 4 * ENCODER_QUEUE_SECONDS),
      scratch(new unsigned char[Mixer::CHUNK_FRAMES * 4]) {
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) throw AudioError(BASS_ERROR_MEM, "eventfd");
  writer = std::thread([this] { WriterThread(); });
}

CommandEncoder::~CommandEncoder() {
  stopping.store(true, std::memory_order_release);
  kill_now.store(true, std::memory_order_release);
  Wake();
  if (writer.joinable()) writer.join();
  if (wake_fd >= 0) close(wake_fd);
}

void CommandEncoder::Wake() noexcept {
  uint64_t one = 1;
  ssize_t r = write(wake_fd, &one, sizeof one);
  (void)r;  // a full counter already wakes the thread
}

void CommandEncoder::Fail(Failure reason) noexcept {
  Failure none = Failure::None;
  failure.compare_exchange_strong(none, reason, std::memory_order_acq_rel);
}

void CommandEncoder::Feed(const float *samples, size_t frames) noexcept {
  if (stopping.load(std::memory_order_relaxed) || failure.load(std::memory_order_relaxed) != Failure::None)
    return;
  unsigned char *out = scratch.get();
  for (size_t i = 0; i < frames * 2; ++i) {
    float x = samples[i] * 32768.0f;
    int v;
    // Clipped, never wrapped; NaN becomes silence.
    if (x >= 32767.0f)
      v = 32767;
    else if (x <= -32768.0f)
      v = -32768;
    else if (x == x)
      v = static_cast<int>(std::lrintf(x));
    else
      v = 0;
    out[2 * i] = static_cast<unsigned char>(v & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  }
  if (!queue.Put(out, frames * 4)) Fail(Failure::QueueFull);
  Wake();
}

void CommandEncoder::Stop() noexcept {
  stopping.store(true, std::memory_order_release);
  Wake();
}

void CommandEncoder::KillNow() noexcept {
  kill_now.store(true, std::memory_order_release);
  Wake();
}

bool CommandEncoder::Active() const noexcept {
  return !stopping.load(std::memory_order_acquire) &&
         failure.load(std::memory_order_acquire) == Failure::None;
}

std::string CommandEncoder::FailureText() const {
  Failure f = failure.load(std::memory_order_acquire);
  if (f == Failure::None) return {};
  std::string name = "\"" + program + "\"";
  std::string text;
  std::string tail;
  int status;
  {
    std::lock_guard guard{status_mutex};
    tail = LastLine(error_tail);
    status = exit_status;
  }
  if (status >= 0 && WIFEXITED(status))
    text = name + " ended with exit code " + std::to_string(WEXITSTATUS(status));
  else if (status >= 0 && WIFSIGNALED(status))
    text = name + " was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  else if (f == Failure::QueueFull)
    text = name + " does not keep up: its input queue is full";
  else
    text = name + " stopped taking its input";
  if (!tail.empty()) text += ": " + tail;
  return text;
}

void CommandEncoder::ReadErrorOutput() noexcept {
  int fd = process.ErrorFd();
  if (fd < 0) return;
  char buffer[1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard guard{status_mutex};
      error_tail.append(buffer, static_cast<size_t>(n));
      if (error_tail.size() > ERROR_TAIL_BYTES) error_tail.erase(0, error_tail.size() - ERROR_TAIL_BYTES);
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) process.CloseError();
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void CommandEncoder::WriterThread() noexcept {
  pthread_setname_np(pthread_self(), "encoder");
  // Signals go to the program's own threads. With SIGPIPE blocked here, a program that dies
  // shows as EPIPE even before anyone has set SIGPIPE to be ignored.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  using Clock = std::chrono::steady_clock;
  bool deadline_set = false;
  Clock::time_point deadline;
  for (;;) {
    bool stop = stopping.load(std::memory_order_acquire);
    if (stop && !deadline_set) {
      deadline = Clock::now() + std::chrono::milliseconds(ENCODER_FINISH_TIMEOUT_MS);
      deadline_set = true;
    }
    if (kill_now.load(std::memory_order_acquire) || (deadline_set && Clock::now() >= deadline))
      process.Kill();

    bool failed = failure.load(std::memory_order_acquire) != Failure::None;
    while (process.InputFd() >= 0 && !failed) {
      const unsigned char *data;
      size_t length = queue.Peek(data);
      if (length == 0) break;
      ssize_t n = write(process.InputFd(), data, length);
      if (n > 0) {
        queue.Consume(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        Fail(Failure::WriteFailed);
        failed = true;
      }
    }
    // End of input: after the stop once everything is written, or at once after a failure
    // (the program may then still finish what it has).
    if (process.InputFd() >= 0 && ((stop && queue.Queued() == 0) || failed)) process.CloseInput();

    ReadErrorOutput();
    if (process.TryReap()) {
      ReadErrorOutput();
      if (!stop) {
        {
          std::lock_guard guard{status_mutex};
          exit_status = process.WaitStatus();
        }
        Fail(Failure::Exited);
      }
      break;
    }

    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wake_fd, POLLIN, 0};
    if (process.ErrorFd() >= 0) fds[count++] = {process.ErrorFd(), POLLIN, 0};
    if (process.InputFd() >= 0 && !failed && queue.Queued() > 0)
      fds[count++] = {process.InputFd(), POLLOUT, 0};
    int timeout = POLL_MS;
    if (deadline_set) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, POLL_MS));
    }
    poll(fds, count, timeout);
    uint64_t counter;
    ssize_t r = read(wake_fd, &counter, sizeof counter);
    (void)r;  // EAGAIN when nothing woke us
  }
  process.CloseInput();
  process.CloseError();
  finished.store(true, std::memory_order_release);
}

void ReapEncoders() noexcept {
  std::vector<std::shared_ptr<CommandEncoder>> done;
  {
    std::lock_guard guard{live_mutex};
    for (size_t i = 0; i < live_encoders.size();) {
      auto &e = live_encoders[i];
      if (e->Finished() && !LookupObject(e->Handle())) {
        done.push_back(std::move(e));
        live_encoders.erase(live_encoders.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  // Their threads have ended; the joins in the destructors return at once.
}

// ---- the calls

HENCODE BASS_Encode_Start(DWORD handle, const char *cmdline, DWORD flags, ENCODEPROC *proc, void *) {
  try {
    ReapEncoders();
    auto mixer = LookupObject<Mixer>(handle);
    if (!mixer) return ::Fail(LookupObject(handle) ? BASS_ERROR_ILLTYPE : BASS_ERROR_HANDLE);
    // Raw 16-bit samples on the program's input, no header, no callback: the one use there is.
    if (flags != (BASS_ENCODE_NOHEAD | BASS_ENCODE_FP_16BIT) || proc != nullptr || cmdline == nullptr)
      return ::Fail(BASS_ERROR_ILLPARAM);
    auto encoder = std::make_shared<CommandEncoder>(SplitCommandLine(cmdline), mixer->Rate());
    encoder->mixer = mixer;
    HENCODE h = RegisterObject(encoder);
    try {
      mixer->AttachEncoder(encoder);
    } catch (...) {
      UnregisterObject(h);
      throw;
    }
    {
      std::lock_guard guard{live_mutex};
      live_encoders.push_back(encoder);
    }
    return Succeed(h);
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_Encode_Stop(DWORD handle) {
  if (!LookupObject<CommandEncoder>(handle)) return ::Fail(BASS_ERROR_HANDLE);
  auto encoder = std::dynamic_pointer_cast<CommandEncoder>(UnregisterObject(handle));
  if (!encoder) return ::Fail(BASS_ERROR_HANDLE);
  // Detached first: the next read no longer feeds it. The program finishes on the writer
  // thread; nobody waits for it here.
  if (auto mixer = encoder->mixer.lock()) mixer->DetachEncoder(encoder.get());
  encoder->Stop();
  ReapEncoders();
  return Succeed(TRUE);
}

BOOL BASS_Encode_Write(DWORD handle, const void *buffer, DWORD length) {
  auto encoder = LookupObject<CommandEncoder>(handle);
  if (!encoder) return ::Fail(BASS_ERROR_HANDLE);
  const auto *samples = static_cast<const float *>(buffer);
  size_t frames = length / (2 * sizeof(float));
  while (frames > 0) {
    const size_t piece = std::min<size_t>(frames, Mixer::CHUNK_FRAMES);
    encoder->Feed(samples, piece);
    samples += piece * 2;
    frames -= piece;
  }
  return Succeed(TRUE);
}

DWORD BASS_Encode_IsActive(DWORD handle) {
  auto encoder = LookupObject<CommandEncoder>(handle);
  if (!encoder) {
    SetError(BASS_ERROR_HANDLE);
    return BASS_ACTIVE_STOPPED;
  }
  return Succeed(encoder->Active() ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED);
}

std::string EncoderFailureText(HENCODE handle) {
  try {
    auto encoder = LookupObject<CommandEncoder>(handle);
    return encoder ? encoder->FailureText() : std::string{};
  } catch (...) {
    return {};
  }
}

void StopAllCommandEncoders(int timeout_ms) noexcept {
  std::vector<std::shared_ptr<CommandEncoder>> all;
  {
    std::lock_guard guard{live_mutex};
    all.swap(live_encoders);
  }
  for (auto &encoder : all) {
    UnregisterObject(encoder->Handle());
    if (auto mixer = encoder->mixer.lock()) mixer->DetachEncoder(encoder.get());
    encoder->Stop();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto &encoder : all) {
    while (!encoder->Finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!encoder->Finished()) encoder->KillNow();
  }
  // The destructors join the writer threads, which end at once after a kill.
}
