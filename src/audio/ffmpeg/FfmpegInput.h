#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "audio/Engine.h"
#include "audio/ffmpeg/IcyReader.h"

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;
class HttpConnection;
class NetInterrupt;

// The network waits of a stream: a read that brings nothing for this long ends the stream.
constexpr int STREAM_READ_TIMEOUT_MS = 5000;
// The longest a connection attempt may take in all (address, playlists, header, first audio).
constexpr int STREAM_OPEN_TIMEOUT_MS = 10000;
// Playlists that lead to playlists are followed this deep.
constexpr int MAX_PLAYLIST_DEPTH = 4;

// Owners of FFmpeg's handles (one each, released in the deleter).
struct FfmpegDeleter {
  void operator()(AVFormatContext *p) const noexcept;
  void operator()(AVCodecContext *p) const noexcept;
  void operator()(AVIOContext *p) const noexcept;
  void operator()(AVPacket *p) const noexcept;
  void operator()(AVFrame *p) const noexcept;
  void operator()(SwrContext *p) const noexcept;
};
using FfmpegFormat = std::unique_ptr<AVFormatContext, FfmpegDeleter>;
using FfmpegCodec = std::unique_ptr<AVCodecContext, FfmpegDeleter>;
using FfmpegIo = std::unique_ptr<AVIOContext, FfmpegDeleter>;
using FfmpegPacket = std::unique_ptr<AVPacket, FfmpegDeleter>;
using FfmpegFrame = std::unique_ptr<AVFrame, FfmpegDeleter>;
using FfmpegResampler = std::unique_ptr<SwrContext, FfmpegDeleter>;

// An internet stream's input: the connection (playlists followed, redirects, ICY metadata
// taken out of the audio), FFmpeg's demuxer and decoder, and the conversion to interleaved
// stereo at the rate of the stream's first audio. Used by one thread at a time: the one
// that creates it, then the stream's download thread.
class FfmpegInput {
 public:
  // Opens url and decodes the stream's first audio. Playlist addresses (PLS, M3U) are
  // followed to their first entry when follow_playlists is set; HLS goes to FFmpeg. https
  // servers must show a valid certificate unless verify_certificates is false. Every
  // downloaded block is handed to download(block, length, user) when download is set.
  // Throws AudioError: BASS_ERROR_FILEOPEN (bad address, HTTP error), BASS_ERROR_NONET (no
  // connection), BASS_ERROR_TIMEOUT, BASS_ERROR_FILEFORM (not audio), BASS_ERROR_CODEC; a
  // StreamFault for the failures the log should explain (see NetError.h).
  FfmpegInput(const std::string &url, bool follow_playlists, bool _verify_certificates, SampleFormat _format,
              NetInterrupt &_interrupt, DOWNLOADPROC *_download, void *_user);
  ~FfmpegInput();
  FfmpegInput(const FfmpegInput &) = delete;
  FfmpegInput &operator=(const FfmpegInput &) = delete;

  DWORD Rate() const noexcept { return out_rate; }
  SampleFormat Format() const noexcept { return format; }

  // Decodes the next piece of the stream and appends its frames (interleaved stereo in
  // Format()) to out. Returns false at the end of the stream (the data that came before is
  // in out). Throws AudioError when the connection fails, times out or the data cannot be
  // decoded any more.
  bool Decode(std::vector<uint8_t> &out);
  // Moves the metadata blocks that arrived since the last call into blocks (texts as sent,
  // up to their padding).
  void TakeMetadata(std::vector<std::string> &blocks);
  // The https addresses connected without checking their certificates (verification off).
  const std::vector<std::string> &Unchecked() const noexcept { return unchecked; }

 private:
  void OpenHttp(const std::string &url, bool follow_playlists);
  void OpenDirect(const std::string &url);
  void OpenDecoder();
  void Convert(const AVFrame &frame, std::vector<uint8_t> &out);
  static int ReadPacket(void *opaque, uint8_t *buffer, int size) noexcept;
  // FFmpeg's opening of each address of an HLS stream (playlists and segments), with the
  // certificate check of https; keeps the reason of a refused certificate.
  static int OpenHlsAddress(AVFormatContext *context, AVIOContext **io, const char *address, int flags,
                            AVDictionary **options) noexcept;

  bool verify_certificates;
  SampleFormat format;
  NetInterrupt &interrupt;
  DOWNLOADPROC *download;
  void *user;
  std::unique_ptr<HttpConnection> connection;
  std::unique_ptr<IcyReader> icy;
  std::string audio_pending;  // audio bytes taken out of the ICY stream, not yet demuxed
  size_t audio_offset = 0;
  std::string raw_prefix;  // body bytes read while telling playlists from streams
  std::vector<std::string> metadata;
  std::exception_ptr read_error;
  std::vector<std::string> unchecked;
  std::string tls_refusal;  // the last certificate FFmpeg refused (HLS), with its reason
  uint64_t bytes_in = 0;    // audio bytes given to the demuxer
  FfmpegIo io;
  FfmpegFormat container;
  FfmpegCodec decoder;
  FfmpegResampler resampler;
  FfmpegPacket packet;
  FfmpegFrame frame;
  int stream_index = -1;
  DWORD out_rate = 0;
  // What the resampler was set up for; it is set up again when the stream changes.
  int in_rate = 0;
  int in_format = -1;
  int in_channels = 0;
  int out_channels = 0;  // 1 for a mono stream (duplicated), else 2
  std::vector<uint8_t> scratch;
  int failed_packets = 0;  // undecodable packets in a row
  uint64_t bytes_at_last_audio = 0;
};
