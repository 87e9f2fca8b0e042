#pragma once
// Internet streams on FFmpeg: the source behind BASS_StreamCreateURL. A stream owns its
// connection, its demuxer and decoder, and a download thread that decodes into a bounded
// ring; the mixer's reads take frames from the ring, so the download runs no faster than
// the stream is played. ICY metadata blocks become the stream's BASS_TAG_META text and
// raise BASS_SYNC_META; the end of the download, once its audio has been read, makes the
// source Ended() (the mixer raises BASS_SYNC_END) and gives the download procedure its
// final call with no block.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/Engine.h"

class FfmpegInput;
class NetInterrupt;

// Decoded audio a stream holds for its reader at most.
constexpr unsigned STREAM_BUFFER_SECONDS = 2;
// META syncs of a stream come at most this often. Real servers send a metadata block every
// half second or less often; one that sends them every few bytes would otherwise make each
// read of the mixer store a title and rewrite a cue sheet. Blocks in between are merged:
// the sync then shows the last one.
constexpr auto MIN_META_SYNC_INTERVAL = std::chrono::milliseconds(250);

// A single-producer, single-consumer ring of whole frames. Neither side ever blocks or
// allocates; the producer asks how much room there is.
class FrameRing {
 public:
  // Allocates the ring. Throws std::bad_alloc.
  FrameRing(size_t _capacity_frames, size_t _frame_bytes);
  // Appends at most `frames` frames; returns how many fit.
  size_t Write(const uint8_t *src, size_t frames) noexcept;
  // Takes at most `frames` frames; returns how many.
  size_t Read(uint8_t *dst, size_t frames) noexcept;
  size_t Queued() const noexcept;
  size_t Capacity() const noexcept { return capacity; }

 private:
  size_t capacity;
  size_t frame_bytes;
  std::unique_ptr<uint8_t[]> data;
  std::atomic<uint64_t> write_position{0};
  std::atomic<uint64_t> read_position{0};
};

class FfmpegStream : public Source {
 public:
  // Connects to url and decodes its first audio on the calling thread, then starts the
  // download thread. flags: BASS_SAMPLE_FLOAT gives float frames, else 16-bit. Playlist
  // addresses are followed when the engine's BASS_CONFIG_NET_PLAYLIST is set; https
  // certificates are checked when verify_certificates is set. The download procedure
  // (optional) gets every downloaded block, and a final call with no block when the
  // download has ended. Throws AudioError (see FfmpegInput) or std::bad_alloc.
  FfmpegStream(const std::string &url, DWORD flags, bool verify_certificates, DOWNLOADPROC *_download,
               void *_user);
  ~FfmpegStream() override;

  size_t ReadFrames(void *dst, size_t frames) noexcept override;
  bool Ended() const noexcept override;
  bool GetTags(DWORD type, std::string &out) const override;
  // Stops the download (a network wait is cut short) and joins its thread.
  void Close() noexcept override;
  // The https addresses connected without checking their certificates.
  const std::vector<std::string> &Unchecked() const noexcept { return unchecked; }
  // The text of the StreamFault that ended the download; empty else. Any thread.
  std::string EndFault() const;

 private:
  // What connecting produced: the input, its interrupt and the first decoded audio.
  struct Opened;
  static Opened Open(const std::string &url, DWORD flags, bool verify_certificates, DOWNLOADPROC *download,
                     void *user);
  FfmpegStream(Opened &&opened, DOWNLOADPROC *_download, void *_user);
  // Takes the metadata blocks the input collected: the last becomes the tag text, and the
  // META sync is raised (or kept pending, see MIN_META_SYNC_INTERVAL).
  void TakeMetadata(std::vector<std::string> &blocks);
  // Raises a pending META sync once its interval has passed.
  void RaiseMetaWhenDue();
  // Queues decoded bytes, waiting for room; false when the stream is being closed.
  bool Queue(const std::vector<uint8_t> &bytes);
  void Download() noexcept;

  std::unique_ptr<NetInterrupt> interrupt;
  std::unique_ptr<FfmpegInput> input;
  DOWNLOADPROC *download;
  void *user;
  size_t frame_bytes;
  std::unique_ptr<FrameRing> ring;
  std::vector<uint8_t> first_audio;
  std::vector<std::string> unchecked;

  mutable std::mutex tags_mutex;
  std::string tags;  // the last metadata block; guarded by tags_mutex
  bool has_tags = false;
  std::string end_fault;  // guarded by tags_mutex

  std::mutex wait_mutex;
  std::condition_variable room;  // the reader took frames, or the stream is closing
  std::atomic<bool> stopping{false};
  std::atomic<bool> download_ended{false};
  // Download thread only.
  bool meta_pending = false;
  std::chrono::steady_clock::time_point last_meta_sync{};
  std::thread thread;
};
