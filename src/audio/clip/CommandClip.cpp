// Clips in a format whose frames cannot be copied (Ogg Vorbis, or a slot's own encoder
// program): the clip's samples, decoded once, go to the slot's encoder program as the
// recorder feeds it, and what it writes to its standard output is the clip.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/EncoderProcess.h"
#include "audio/Engine.h"
#include "audio/clip/AudioClip.h"
#include "audio/clip/ClipProducers.h"

namespace {

// Samples decoded per write to the encoder.
constexpr size_t CHUNK_FRAMES = 4096;
// An encoder that neither takes input nor gives output this long has hung.
constexpr auto STALL_LIMIT = std::chrono::seconds(30);
constexpr int POLL_MS = 200;
constexpr size_t ERROR_TAIL = 1024;

class CommandClip : public ClipProducer {
 public:
  CommandClip(std::vector<ClipSegment> _segments, const ClipFormat &format)
      : segments(std::move(_segments)),
        program(format.command.empty() ? std::string() : format.command[0]),
        process(Start(format.command)),
        timeline(segments, format.rate, 2, 0),
        pcm(2) {}

  size_t Read(char *buffer, size_t max) override {
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
      ssize_t n = ::read(process.OutputFd(), buffer, max);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Finish();
      if (errno != EAGAIN && errno != EINTR)
        throw ClipError("Cannot read from \"" + program + "\": " + std::strerror(errno));
      if (Feed()) last_progress = std::chrono::steady_clock::now();
      DrainErrors();
      if (std::chrono::steady_clock::now() - last_progress > STALL_LIMIT)
        throw ClipError("\"" + program + "\" stopped working");
      pollfd fds[3] = {
          {process.OutputFd(), POLLIN, 0}, {process.ErrorFd(), POLLIN, 0}, {process.InputFd(), POLLOUT, 0}};
      poll(fds, process.InputFd() >= 0 ? 3 : 2, POLL_MS);
    }
  }

 private:
  static EncoderProcess Start(const std::vector<std::string> &command) {
    try {
      return EncoderProcess(command, true);
    } catch (const AudioError &e) {
      throw ClipError(std::string("The encoder cannot be started: ") + e.what());
    }
  }

  // Writes decoded samples to the encoder while it takes them; true when it took some.
  bool Feed() {
    bool progress = false;
    while (process.InputFd() >= 0) {
      if (sent == bytes.size()) {
        bytes.clear();
        sent = 0;
        pcm.Drop(pcm.Frames());
        if (timeline.Read(pcm, CHUNK_FRAMES) == 0) {
          process.CloseInput();  // end of the clip: the encoder finishes its file
          return true;
        }
        bytes.resize(pcm.Frames() * 4);
        for (size_t i = 0; i < pcm.Frames(); i++)
          for (int c = 0; c < 2; c++) {
            float x = std::clamp(pcm.Channel(c)[i] * 32768.0f, -32768.0f, 32767.0f);
            auto v = static_cast<int16_t>(std::lrintf(x));
            bytes[i * 4 + c * 2] = static_cast<char>(v & 0xFF);
            bytes[i * 4 + c * 2 + 1] = static_cast<char>((v >> 8) & 0xFF);
          }
      }
      ssize_t n = ::write(process.InputFd(), bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        progress = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      throw ClipError("\"" + program + "\" stopped taking its input" + ErrorTail());
    }
    return progress;
  }

  void DrainErrors() {
    char text[1024];
    while (process.ErrorFd() >= 0) {
      ssize_t n = ::read(process.ErrorFd(), text, sizeof text);
      if (n > 0) {
        errors.append(text, static_cast<size_t>(n));
        if (errors.size() > ERROR_TAIL) errors.erase(0, errors.size() - ERROR_TAIL);
      } else if (n == 0 || errno != EINTR) {
        if (n == 0) process.CloseError();
        return;
      }
    }
  }

  std::string ErrorTail() const {
    std::string line = errors;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    size_t cut = line.find_last_of("\r\n");
    if (cut != std::string::npos) line.erase(0, cut + 1);
    return line.empty() ? std::string() : ": " + line;
  }

  // The encoder closed its output: the clip is complete if it ended well.
  size_t Finish() {
    process.CloseOutput();
    for (int i = 0; i < 100 && !process.TryReap(); i++) {
      DrainErrors();
      poll(nullptr, 0, 50);
    }
    if (!process.Reaped()) throw ClipError("\"" + program + "\" does not end");
    int status = process.WaitStatus();
    if (process.InputFd() >= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw ClipError("\"" + program + "\" failed" + ErrorTail());
    return 0;
  }

  std::vector<ClipSegment> segments;
  std::string program;
  EncoderProcess process;
  ClipTimeline timeline;
  PcmQueue pcm;
  std::string bytes;  // samples for the encoder, from `sent` on not yet written
  size_t sent = 0;
  std::string errors;
};

}  // namespace

std::unique_ptr<ClipProducer> MakeCommandClip(std::vector<ClipSegment> segments, int64_t,
                                              const ClipFormat &format) {
  return std::make_unique<CommandClip>(std::move(segments), format);
}
