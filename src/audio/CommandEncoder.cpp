#include "audio/CommandEncoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/EncoderStatus.h"
#include "audio/Int16Samples.h"
#include "audio/Mixer.h"
#include "audio/PreparedEncoder.h"

namespace {

constexpr size_t ERROR_TAIL_BYTES = 2048;
// What a program that dies may have read without writing it out (its read buffer, the codec
// frames it was working on): counted as not taken, so that the next file repeats it rather
// than no file holding it.
constexpr double PROGRAM_HOLD_SECONDS = 0.1;
constexpr int FAILED_POLL_MS = 10;
// The program's pipe is made this large (where the system allows): it takes up a program's
// pauses on a loaded machine, costs memory only for what it holds, and keeps its capacity
// however the writes fall into its pages.
constexpr int PIPE_BYTES = 256 * 1024;
// The writer takes the queue this often while audio comes; the pump's blocks (20 ms) wake it
// only when this much has gathered before. Each period costs the writer and the program a
// wake-up and a switch, with 32 slots a good part of what the recorder itself costs; a
// quarter of a second is far inside the queue and the pipe, so nothing waits on it.
constexpr int WRITE_PERIOD_MS = 250;
// A program whose pipe broke and that has not ended after this long has stopped taking its
// input while it lives on; that is then its reason.
constexpr auto BROKEN_PIPE_SETTLE = std::chrono::milliseconds(2000);

std::string LastLine(const std::string &text) {
  size_t end = text.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return {};
  size_t start = text.find_last_of("\r\n", end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start + 1);
}

}  // namespace

CommandEncoder::CommandEncoder(const std::vector<std::string> &argv, DWORD rate, size_t preload_frames)
    : QueuedEncoder((size_t{rate} * ENCODER_QUEUE_SECONDS + preload_frames) * 4, 4),
      program(argv.empty() ? std::string{} : argv[0]),
      hold_bytes(static_cast<uint64_t>(rate * PROGRAM_HOLD_SECONDS) * 4),
      process(argv),
      scratch(new int16_t[Mixer::CHUNK_FRAMES * 2]) {
  SetWakeBytes(static_cast<size_t>(rate) * 4 * WRITE_PERIOD_MS / 1000);
  if (fcntl(process.InputFd(), F_GETPIPE_SZ) < PIPE_BYTES) {
    // A refusal (a user over the system's pipe limit) leaves the pipe as it was.
    (void)fcntl(process.InputFd(), F_SETPIPE_SZ, PIPE_BYTES);
  }
  StartWriter();
}

CommandEncoder::~CommandEncoder() {
  Stop();
  KillNow();
  JoinWriter();
}

void CommandEncoder::Detach() noexcept {
  if (auto m = mixer.lock()) m->DetachEncoder(this);
}

void CommandEncoder::Feed(const float *samples, size_t frames) noexcept {
  if (!Active()) return;
  ToInt16Samples(samples, scratch.get(), frames * 2);
  Feed(scratch.get(), frames);
}

void CommandEncoder::Feed(const int16_t *samples, size_t frames) noexcept {
  if (!Active()) return;
  // The programs read little-endian samples: on such a machine the block goes as it is.
  if constexpr (std::endian::native == std::endian::little) {
    Put(samples, frames * 4);
  } else {
    int16_t *out = scratch.get();  // may be samples itself (the float Feed's conversion)
    for (size_t i = 0; i < frames * 2; ++i)
      out[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(samples[i])));
    Put(out, frames * 4);
  }
}

std::string CommandEncoder::FailureText() const {
  Failure f = CurrentFailure();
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

bool CommandEncoder::FailureSettled() const noexcept {
  return CurrentFailure() != Failure::None && failure_settled.load(std::memory_order_acquire);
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

void CommandEncoder::SettleTaken() noexcept {
  if (taken_settled) return;
  taken_settled = true;
  // A full queue leaves a working program, which still reads its pipe to the end and
  // finishes its file.
  if (CurrentFailure() == Failure::QueueFull) return;
  uint64_t lost = hold_bytes;
  int unread = 0;
  if (process.InputFd() >= 0 && ioctl(process.InputFd(), FIONREAD, &unread) == 0 && unread > 0)
    lost += static_cast<uint64_t>(unread);
  SetTaken(written - std::min(lost, written));
}

void CommandEncoder::WriterThread() noexcept {
  using Clock = std::chrono::steady_clock;
  bool deadline_set = false;
  Clock::time_point deadline;
  bool failed_at_set = false;
  Clock::time_point failed_at;
  for (;;) {
    bool stop = Stopping();
    if (stop && !deadline_set) {
      deadline = Clock::now() + std::chrono::milliseconds(ENCODER_FINISH_TIMEOUT_MS);
      deadline_set = true;
    }
    if (Killed() || (deadline_set && Clock::now() >= deadline)) process.Kill();

    bool failed = CurrentFailure() != Failure::None;
    while (process.InputFd() >= 0 && !failed) {
      const unsigned char *data;
      size_t length = queue.Peek(data);
      if (length == 0) break;
      ssize_t n = write(process.InputFd(), data, length);
      if (n > 0) {
        queue.Consume(static_cast<size_t>(n));
        written += static_cast<uint64_t>(n);
        Took(static_cast<size_t>(n));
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
    if (failed) SettleTaken();
    if (failed && !failed_at_set) {
      failed_at = Clock::now();
      failed_at_set = true;
    }
    if (process.InputFd() >= 0 && ((stop && queue.Queued() == 0) || failed)) process.CloseInput();

    ReadErrorOutput();
    if (process.TryReap()) {
      ReadErrorOutput();
      // An end after the failure's reason was settled (a slow program finishing what it had
      // once its queue filled) is not its reason.
      if (!stop && !failure_settled.load(std::memory_order_relaxed)) {
        {
          std::lock_guard guard{status_mutex};
          exit_status = process.WaitStatus();
        }
        Fail(Failure::Exited);
        SettleTaken();
      }
      failure_settled.store(true, std::memory_order_release);
      break;
    }
    // Not reaped: a program whose queue filled runs on (the slow one of the text); one whose
    // pipe broke is given a moment to end first.
    if (failed && !failure_settled.load(std::memory_order_relaxed) &&
        (CurrentFailure() != Failure::WriteFailed || Clock::now() - failed_at >= BROKEN_PIPE_SETTLE))
      failure_settled.store(true, std::memory_order_release);

    pollfd fds[2];
    size_t count = 0;
    if (process.ErrorFd() >= 0) fds[count++] = {process.ErrorFd(), POLLIN, 0};
    if (process.InputFd() >= 0 && !failed && queue.Queued() > 0)
      fds[count++] = {process.InputFd(), POLLOUT, 0};
    // A program whose input failed is watched closely until it is reaped: its file is final
    // only then, the slot waits for that to measure it, and the reason then names its end.
    // Audio that did not reach the wake-up amount is taken when the write period ends.
    int timeout = failed ? FAILED_POLL_MS : WRITE_PERIOD_MS;
    if (deadline_set) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout));
    }
    WaitForWork(timeout, fds, count);
  }
  process.CloseInput();
  process.CloseError();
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
    PreparedEncoder prepared = PreparedEncoder::Command(cmdline, mixer->Rate());
    return prepared ? prepared.Start(handle) : 0;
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
  encoder->Detach();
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
  auto encoder = LookupObject<QueuedEncoder>(handle);
  if (!encoder) {
    SetError(BASS_ERROR_HANDLE);
    return BASS_ACTIVE_STOPPED;
  }
  return Succeed(encoder->Active() ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED);
}

std::string EncoderFailureText(HENCODE handle) {
  try {
    auto encoder = LookupObject<QueuedEncoder>(handle);
    return encoder ? encoder->FailureText() : std::string{};
  } catch (...) {
    return {};
  }
}

bool EncoderFailureSettled(HENCODE handle) noexcept {
  try {
    auto encoder = LookupObject<QueuedEncoder>(handle);
    return !encoder || encoder->FailureSettled();
  } catch (...) {
    return true;
  }
}
