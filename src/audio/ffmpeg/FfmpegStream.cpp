#include "audio/ffmpeg/FfmpegStream.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "audio/StreamStatus.h"
#include "audio/ffmpeg/FfmpegInput.h"
#include "audio/ffmpeg/NetError.h"
#include "audio/ffmpeg/NetInterrupt.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> certificate_check{true};

constexpr auto ROOM_POLL = 50ms;
// After the download ended, how long the final download call waits at most for the reader
// to take the buffered audio (a reader that has stopped must not keep the slot from
// reconnecting).
constexpr auto DRAIN_SLACK = 1s;

}  // namespace

// ---- FrameRing

FrameRing::FrameRing(size_t _capacity_frames, size_t _frame_bytes)
    : capacity(_capacity_frames),
      frame_bytes(_frame_bytes),
      data(new uint8_t[_capacity_frames * _frame_bytes]) {}

size_t FrameRing::Queued() const noexcept {
  return static_cast<size_t>(write_position.load(std::memory_order_acquire) -
                             read_position.load(std::memory_order_acquire));
}

size_t FrameRing::Write(const uint8_t *src, size_t frames) noexcept {
  uint64_t write = write_position.load(std::memory_order_relaxed);
  uint64_t read = read_position.load(std::memory_order_acquire);
  size_t n = std::min(frames, capacity - static_cast<size_t>(write - read));
  for (size_t done = 0; done < n;) {
    size_t at = static_cast<size_t>((write + done) % capacity);
    size_t piece = std::min(n - done, capacity - at);
    std::memcpy(data.get() + at * frame_bytes, src + done * frame_bytes, piece * frame_bytes);
    done += piece;
  }
  write_position.store(write + n, std::memory_order_release);
  return n;
}

size_t FrameRing::Read(uint8_t *dst, size_t frames) noexcept {
  uint64_t read = read_position.load(std::memory_order_relaxed);
  uint64_t write = write_position.load(std::memory_order_acquire);
  size_t n = std::min(frames, static_cast<size_t>(write - read));
  for (size_t done = 0; done < n;) {
    size_t at = static_cast<size_t>((read + done) % capacity);
    size_t piece = std::min(n - done, capacity - at);
    std::memcpy(dst + done * frame_bytes, data.get() + at * frame_bytes, piece * frame_bytes);
    done += piece;
  }
  read_position.store(read + n, std::memory_order_release);
  return n;
}

// ---- FfmpegStream

struct FfmpegStream::Opened {
  std::unique_ptr<NetInterrupt> interrupt;
  std::unique_ptr<FfmpegInput> input;
  std::vector<uint8_t> first_audio;
};

FfmpegStream::Opened FfmpegStream::Open(const std::string &url, DWORD flags, bool verify_certificates,
                                        DOWNLOADPROC *download, void *user) {
  Opened opened;
  opened.interrupt = std::make_unique<NetInterrupt>();
  // Address, playlists, header and first audio together: a server that trickles its
  // answer cannot hold the connecting thread for longer than this.
  opened.interrupt->LimitTotal(STREAM_OPEN_TIMEOUT_MS);
  bool follow_playlists = BASS_GetConfig(BASS_CONFIG_NET_PLAYLIST) == 1;
  SampleFormat format = flags & BASS_SAMPLE_FLOAT ? SampleFormat::Float : SampleFormat::Int16;
  opened.input = std::make_unique<FfmpegInput>(url, follow_playlists, verify_certificates, format,
                                               *opened.interrupt, download, user);
  while (opened.first_audio.empty())
    if (!opened.input->Decode(opened.first_audio) && opened.first_audio.empty())
      throw AudioError(BASS_ERROR_FILEFORM, "the stream ended before any audio");
  opened.interrupt->LimitTotal(0);
  return opened;
}

FfmpegStream::FfmpegStream(const std::string &url, DWORD flags, bool verify_certificates,
                           DOWNLOADPROC *_download, void *_user)
    : FfmpegStream(Open(url, flags, verify_certificates, _download, _user), _download, _user) {}

FfmpegStream::FfmpegStream(Opened &&opened, DOWNLOADPROC *_download, void *_user)
    : Source(opened.input->Rate(), opened.input->Format()),
      interrupt(std::move(opened.interrupt)),
      input(std::move(opened.input)),
      download(_download),
      user(_user),
      frame_bytes(BytesPerFrame(Format())),
      unchecked(input->Unchecked()) {
  size_t first_frames = opened.first_audio.size() / frame_bytes;
  ring = std::make_unique<FrameRing>(std::max<size_t>(size_t{Rate()} * STREAM_BUFFER_SECONDS, first_frames),
                                     frame_bytes);
  ring->Write(opened.first_audio.data(), first_frames);
  // Metadata that came while connecting is the stream's tag text from the start; it
  // raises no sync (the caller reads it after creating the stream).
  std::vector<std::string> blocks;
  input->TakeMetadata(blocks);
  if (!blocks.empty()) {
    tags = std::move(blocks.back());
    has_tags = true;
  }
  thread = std::thread([this] { Download(); });
}

FfmpegStream::~FfmpegStream() { Close(); }

void FfmpegStream::Close() noexcept {
  stopping.store(true);
  interrupt->Stop();
  { std::lock_guard g{wait_mutex}; }
  room.notify_all();
  if (thread.joinable()) thread.join();
}

size_t FfmpegStream::ReadFrames(void *dst, size_t frames) noexcept {
  size_t n = ring->Read(static_cast<uint8_t *>(dst), frames);
  // A futex wake at most; the writer also polls, so a missed wake-up costs only a moment.
  if (n) room.notify_one();
  return n;
}

bool FfmpegStream::Ended() const noexcept {
  return download_ended.load(std::memory_order_acquire) && ring->Queued() == 0;
}

bool FfmpegStream::GetTags(DWORD type, std::string &out) const {
  if (type != BASS_TAG_META) return false;
  std::lock_guard g{tags_mutex};
  if (!has_tags) return false;
  out = tags;
  return true;
}

void FfmpegStream::TakeMetadata(std::vector<std::string> &blocks) {
  blocks.clear();
  input->TakeMetadata(blocks);
  if (!blocks.empty()) {
    {
      std::lock_guard g{tags_mutex};
      tags.swap(blocks.back());
      has_tags = true;
    }
    // Every block raises the sync, also one that repeats the title.
    meta_pending = true;
  }
  RaiseMetaWhenDue();
}

void FfmpegStream::RaiseMetaWhenDue() {
  if (!meta_pending) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_meta_sync < MIN_META_SYNC_INTERVAL) return;
  meta_pending = false;
  last_meta_sync = now;
  RaiseSync(BASS_SYNC_META);
}

bool FfmpegStream::Queue(const std::vector<uint8_t> &bytes) {
  const uint8_t *next = bytes.data();
  size_t frames = bytes.size() / frame_bytes;
  while (frames > 0) {
    size_t n = ring->Write(next, frames);
    next += n * frame_bytes;
    frames -= n;
    if (frames == 0) break;
    {
      std::unique_lock l{wait_mutex};
      room.wait_for(l, ROOM_POLL, [&] { return stopping.load() || ring->Queued() < ring->Capacity(); });
    }
    if (stopping.load()) return false;
    RaiseMetaWhenDue();
  }
  return true;
}

void FfmpegStream::Download() noexcept {
  pthread_setname_np(pthread_self(), "stream-dl");
  std::vector<uint8_t> decoded;
  std::vector<std::string> blocks;
  try {
    bool more = true;
    while (more && !stopping.load()) {
      decoded.clear();
      more = input->Decode(decoded);
      TakeMetadata(blocks);
      if (!Queue(decoded)) break;
    }
  } catch (const StreamFault &e) {
    // Ends the stream as any failure does; the slot logs the reason when it reconnects.
    try {
      std::lock_guard g{tags_mutex};
      end_fault = e.what();
    } catch (...) {
      // Without memory for the text the stream still ends and is reconnected.
    }
  } catch (...) {
    // A failed download ends the stream like a closed connection; the slot reconnects.
  }
  TakeMetadata(blocks);
  // The connection goes now; the audio already decoded stays for the reader.
  input.reset();
  if (meta_pending) {
    std::unique_lock l{wait_mutex};
    room.wait_until(l, last_meta_sync + MIN_META_SYNC_INTERVAL, [&] { return stopping.load(); });
  }
  RaiseMetaWhenDue();
  download_ended.store(true, std::memory_order_release);
  if (stopping.load()) return;
  // The final call comes once the reader has taken what was buffered, so that reconnecting
  // (which frees this stream) loses none of it.
  auto drain_limit = std::chrono::steady_clock::now() + STREAM_BUFFER_SECONDS * 1s + DRAIN_SLACK;
  {
    std::unique_lock l{wait_mutex};
    while (!stopping.load() && ring->Queued() > 0 && std::chrono::steady_clock::now() < drain_limit)
      room.wait_for(l, ROOM_POLL);
  }
  if (!stopping.load() && download) download(nullptr, 0, user);
}

std::string FfmpegStream::EndFault() const {
  std::lock_guard g{tags_mutex};
  return end_fault;
}

void SetStreamCertificateCheck(bool check) noexcept { certificate_check.store(check); }
bool StreamCertificateCheck() noexcept { return certificate_check.load(); }

HSTREAM StreamCreateURLChecked(const char *url, DWORD flags, DOWNLOADPROC *proc, void *user,
                               bool check_certificates, StreamConnectReport &report) {
  report.fault.clear();
  report.unchecked.clear();
  try {
    if (!url) return Fail(BASS_ERROR_FILEOPEN);
    auto stream = std::make_shared<FfmpegStream>(url, flags, check_certificates && StreamCertificateCheck(),
                                                 proc, user);
    report.unchecked = stream->Unchecked();
    return Succeed(RegisterObject(stream));
  } catch (const StreamFault &e) {
    try {
      report.fault = e.what();
    } catch (...) {
      // The error code still tells the failure.
    }
    return FailWithCurrentException();
  } catch (...) {
    return FailWithCurrentException();
  }
}

std::string StreamEndFault(HSTREAM handle) noexcept {
  try {
    auto stream = LookupObject<FfmpegStream>(handle);
    return stream ? stream->EndFault() : std::string();
  } catch (...) {
    return {};
  }
}

HSTREAM BASS_StreamCreateURL(const char *url, DWORD /*offset*/, DWORD flags, DOWNLOADPROC *proc, void *user) {
  StreamConnectReport report;
  return StreamCreateURLChecked(url, flags, proc, user, true, report);
}
