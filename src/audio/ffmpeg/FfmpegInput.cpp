#include "audio/ffmpeg/FfmpegInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "audio/ffmpeg/HttpConnection.h"
#include "audio/ffmpeg/NetError.h"
#include "audio/ffmpeg/NetInterrupt.h"
#include "audio/ffmpeg/Playlist.h"
#include "audio/ffmpeg/StreamUrl.h"
#include "base/ScopeExit.h"

namespace {

// Where FFmpeg's tls protocol reports on this thread while an HLS address opens; null else.
thread_local std::string *tls_log = nullptr;

// FFmpeg's log: what its tls protocol says while an HLS address opens is kept as the reason
// of a refused certificate; everything goes on to FFmpeg's own log, which shows only fatal
// errors (see the constructor).
void CaptureTlsLog(void *object, int level, const char *format, va_list arguments) noexcept {
  if (tls_log && object && level <= AV_LOG_ERROR) {
    // The protocol's context is a URLContext, named after its protocol.
    const AVClass *type = *static_cast<const AVClass *const *>(object);
    const char *name = type && type->item_name ? type->item_name(object) : nullptr;
    if (name && std::strcmp(name, "tls") == 0) {
      char line[512];
      va_list copy;
      va_copy(copy, arguments);
      std::vsnprintf(line, sizeof line, format, copy);
      va_end(copy);
      size_t length = std::strlen(line);
      while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
      try {
        if (length > 0) *tls_log += (tls_log->empty() ? "" : "; ") + std::string(line);
      } catch (...) {
        // Without memory for the text the error code still tells the failure.
      }
    }
  }
  av_log_default_callback(object, level, format, arguments);
}

constexpr int IO_BUFFER_SIZE = 4096;
constexpr size_t READ_CHUNK = 16384;
// Enough to tell a stream's format (FFmpeg probes 4 seconds of MP3 by default).
constexpr const char *FORMAT_PROBE_SIZE = "8192";
// What the demuxer holds back before its first packet (FFmpeg 5.1 waits for 5 MB of an
// MP3 that starts with an ID3 tag, which a live stream may take minutes to send).
constexpr const char *PACKET_PROBE_SIZE = "4096";
// For containers that name their streams only once packets have been read.
constexpr int64_t STREAM_INFO_PROBE_SIZE = 256 * 1024;
// Audio bytes without one decoded sample before the stream counts as undecodable.
constexpr uint64_t MAX_BYTES_WITHOUT_AUDIO = 256 * 1024;
constexpr int MAX_FAILED_PACKETS = 100;
constexpr size_t MAX_PLAYLIST_SIZE = 64 * 1024;
constexpr int MAX_CHANNELS = 64;
// Containers of audio streams over HTTP; nothing that opens further addresses or files.
constexpr const char *HTTP_FORMATS = "mp3,aac,ogg,asf,flac,wav,matroska,mpegts,loas";
// HLS playlists and what their segments hold.
constexpr const char *HLS_FORMATS = "hls,mpegts,aac,mp3,mov,ogg,flac,loas,matroska";
constexpr const char *HLS_PROTOCOLS = "http,https,tls,tcp,crypto";

// The address for a log message: at most 200 bytes, control characters as "?".
std::string Printable(const std::string &text) {
  std::string result = text.substr(0, 200);
  for (char &c : result)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return result;
}

std::string FullAddress(const StreamUrl &url) {
  std::string text = url.ToString();
  if (!url.user_info.empty()) text.insert(url.scheme.size() + 3, url.user_info + "@");
  return text;
}

}  // namespace

void FfmpegDeleter::operator()(AVFormatContext *p) const noexcept { avformat_close_input(&p); }
void FfmpegDeleter::operator()(AVCodecContext *p) const noexcept { avcodec_free_context(&p); }
void FfmpegDeleter::operator()(AVIOContext *p) const noexcept {
  if (p) av_freep(&p->buffer);
  avio_context_free(&p);
}
void FfmpegDeleter::operator()(AVPacket *p) const noexcept { av_packet_free(&p); }
void FfmpegDeleter::operator()(AVFrame *p) const noexcept { av_frame_free(&p); }
void FfmpegDeleter::operator()(SwrContext *p) const noexcept { swr_free(&p); }

FfmpegInput::FfmpegInput(const std::string &url, bool follow_playlists, bool _verify_certificates,
                         SampleFormat _format, NetInterrupt &_interrupt, DOWNLOADPROC *_download, void *_user)
    : verify_certificates(_verify_certificates),
      format(_format),
      interrupt(_interrupt),
      download(_download),
      user(_user) {
  // A damaged stream makes FFmpeg report every bad frame on standard error; the stream's
  // own errors are reported through their codes instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    av_log_set_level(AV_LOG_FATAL);
    av_log_set_callback(&CaptureTlsLog);
  });
  packet.reset(av_packet_alloc());
  frame.reset(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  if (url.empty()) throw AudioError(BASS_ERROR_FILEOPEN, "empty stream address");
  OpenHttp(url, follow_playlists);
  OpenDecoder();
}

FfmpegInput::~FfmpegInput() = default;

void FfmpegInput::OpenHttp(const std::string &text, bool follow_playlists) {
  auto url = ParseStreamUrl(text);
  if (!url) throw AudioError(BASS_ERROR_FILEOPEN, "not an http(s) address: " + Printable(text));
  for (int depth = 0;; depth++) {
    connection =
        std::make_unique<HttpConnection>(*url, interrupt, STREAM_READ_TIMEOUT_MS, verify_certificates);
    unchecked.insert(unchecked.end(), connection->Unchecked().begin(), connection->Unchecked().end());
    uint8_t buffer[READ_CHUNK];
    size_t n = connection->Read(buffer, sizeof buffer);
    if (n == 0) throw AudioError(BASS_ERROR_ENDED, "the stream ended before any data: " + url->ToString());
    raw_prefix.assign(reinterpret_cast<const char *>(buffer), n);
    PlaylistKind kind =
        DetectPlaylist(connection->Head().Field("Content-Type"), connection->Url().target, raw_prefix);
    if (kind == PlaylistKind::None) break;
    if (kind == PlaylistKind::Hls) {
      std::string address = FullAddress(connection->Url());
      connection.reset();
      raw_prefix.clear();
      OpenDirect(address);
      return;
    }
    if (!follow_playlists)
      throw AudioError(BASS_ERROR_FILEFORM,
                       "playlist address (following playlists is off): " + url->ToString());
    if (depth == MAX_PLAYLIST_DEPTH) throw AudioError(BASS_ERROR_FILEOPEN, "playlists nested too deep");
    std::string playlist = std::move(raw_prefix);
    while (playlist.size() < MAX_PLAYLIST_SIZE && (n = connection->Read(buffer, sizeof buffer)) > 0)
      playlist.append(reinterpret_cast<const char *>(buffer), n);
    std::string entry = FirstPlaylistEntry(kind, playlist);
    if (entry.empty()) throw AudioError(BASS_ERROR_FILEFORM, "playlist without entries: " + url->ToString());
    auto next = ResolveUrl(connection->Url(), entry);
    if (!next)
      throw AudioError(BASS_ERROR_FILEOPEN, "playlist entry is not an http(s) address: " + Printable(entry));
    url = next;
    connection.reset();
    raw_prefix.clear();
  }
  icy = std::make_unique<IcyReader>(connection->MetaInterval());

  auto *buffer = static_cast<unsigned char *>(av_malloc(IO_BUFFER_SIZE));
  if (!buffer) throw std::bad_alloc();
  AVIOContext *context =
      avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, this, &FfmpegInput::ReadPacket, nullptr, nullptr);
  if (!context) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  io.reset(context);
  io->seekable = 0;

  AVFormatContext *raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback = {&NetInterrupt::Callback, &interrupt};
  AVDictionary *options = nullptr;
  ScopeExit free_options{[&] { av_dict_free(&options); }};
  av_dict_set(&options, "formatprobesize", FORMAT_PROBE_SIZE, 0);
  av_dict_set(&options, "probesize", PACKET_PROBE_SIZE, 0);
  av_dict_set(&options, "format_whitelist", HTTP_FORMATS, 0);
  // The demuxer reads only what it is handed; it must not open anything itself.
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  // avformat_open_input frees the context when it fails.
  int error = avformat_open_input(&raw, connection->Url().ToString().c_str(), nullptr, &options);
  if (error >= 0) container.reset(raw);
  if (read_error) std::rethrow_exception(read_error);
  if (error < 0) {
    if (interrupt.TimedOut()) throw AudioError(BASS_ERROR_TIMEOUT, "stream header: timed out");
    throw AudioError(BASS_ERROR_FILEFORM,
                     "not an audio stream: " + connection->Url().ToString() + ": " + AvErrorText(error));
  }
}

int FfmpegInput::OpenHlsAddress(AVFormatContext *context, AVIOContext **io, const char *address, int flags,
                                AVDictionary **options) noexcept {
  auto &self = *static_cast<FfmpegInput *>(context->opaque);
  AVDictionary *own = nullptr;
  ScopeExit free_own{[&] { av_dict_free(&own); }};
  if (options && *options) av_dict_copy(&own, *options, 0);
  // FFmpeg's tls protocol checks nothing unless told; its HLS demuxer hands only a few
  // options on to the segments (FFmpeg 5.1), so every opening sets the check here.
  av_dict_set(&own, "tls_verify", self.verify_certificates ? "1" : "0", 0);
  // FFmpeg's GnuTLS reads the system's store itself; a store named in OpenSSL's variable is
  // used here too, so that both paths trust the same.
  if (const char *file = std::getenv("SSL_CERT_FILE"); file && *file) av_dict_set(&own, "ca_file", file, 0);
  av_dict_set(&own, "protocol_whitelist", context->protocol_whitelist, 0);
  std::string refusal;
  tls_log = &refusal;
  int error = avio_open2(io, address, flags, &context->interrupt_callback, &own);
  tls_log = nullptr;
  if (error < 0 && !refusal.empty()) {
    try {
      // The address without its user and password, which a log must not show.
      auto url = ParseStreamUrl(address);
      self.tls_refusal = "certificate of " + (url ? url->host : std::string("an HLS server")) +
                         " refused: " + refusal + " (" + (url ? url->ToString() : std::string("HLS")) + ")";
    } catch (...) {
      // Without memory for the text the error code still tells the failure.
    }
  }
  return error;
}

void FfmpegInput::OpenDirect(const std::string &address) {
  AVFormatContext *raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  raw->interrupt_callback = {&NetInterrupt::Callback, &interrupt};
  raw->opaque = this;
  raw->io_open = &FfmpegInput::OpenHlsAddress;
  AVDictionary *options = nullptr;
  ScopeExit free_options{[&] { av_dict_free(&options); }};
  av_dict_set(&options, "protocol_whitelist", HLS_PROTOCOLS, 0);
  av_dict_set(&options, "format_whitelist", HLS_FORMATS, 0);
  av_dict_set(&options, "user_agent", "Tessaret", 0);
  interrupt.Arm(STREAM_OPEN_TIMEOUT_MS);
  int error = avformat_open_input(&raw, address.c_str(), nullptr, &options);
  interrupt.Disarm();
  if (error < 0) {
    if (interrupt.TimedOut()) throw AudioError(BASS_ERROR_TIMEOUT, "HLS: timed out");
    if (!tls_refusal.empty()) throw StreamFault(BASS_ERROR_NONET, tls_refusal);
    if (error == AVERROR_INVALIDDATA) throw AudioError(BASS_ERROR_FILEFORM, "HLS: " + AvErrorText(error));
    if (error == AVERROR(ECONNREFUSED)) throw AudioError(BASS_ERROR_NONET, "HLS: " + AvErrorText(error));
    throw AudioError(BASS_ERROR_FILEOPEN, "HLS: " + AvErrorText(error));
  }
  container.reset(raw);
}

namespace {

// The first audio stream whose codec is known, -1 when there is none. (av_find_best_stream
// also wants the rate and channels, which an MP3 stream tells only with its first frame.)
int FirstAudioStream(const AVFormatContext &c) {
  for (unsigned i = 0; i < c.nb_streams; i++) {
    const AVCodecParameters *p = c.streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void FfmpegInput::OpenDecoder() {
  AVFormatContext *c = container.get();
  stream_index = FirstAudioStream(*c);
  if (stream_index < 0) {
    // Some containers name their streams only once packets have been read.
    c->probesize = STREAM_INFO_PROBE_SIZE;
    c->max_analyze_duration = 2 * AV_TIME_BASE;
    interrupt.Arm(STREAM_READ_TIMEOUT_MS);
    int error = avformat_find_stream_info(c, nullptr);
    interrupt.Disarm();
    if (read_error) std::rethrow_exception(read_error);
    if (error < 0 && interrupt.TimedOut()) throw AudioError(BASS_ERROR_TIMEOUT, "stream info: timed out");
    stream_index = FirstAudioStream(*c);
  }
  if (stream_index < 0) throw AudioError(BASS_ERROR_FILEFORM, "no audio in the stream");
  for (unsigned i = 0; i < c->nb_streams; i++)
    if (static_cast<int>(i) != stream_index) c->streams[i]->discard = AVDISCARD_ALL;
  const AVCodecParameters *parameters = c->streams[stream_index]->codecpar;
  const AVCodec *codec = avcodec_find_decoder(parameters->codec_id);
  if (!codec)
    throw AudioError(BASS_ERROR_CODEC,
                     std::string("no decoder for ") + avcodec_get_name(parameters->codec_id));
  decoder.reset(avcodec_alloc_context3(codec));
  if (!decoder) throw std::bad_alloc();
  if (avcodec_parameters_to_context(decoder.get(), parameters) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    throw AudioError(BASS_ERROR_CODEC, std::string("cannot open the decoder ") + codec->name);
}

int FfmpegInput::ReadPacket(void *opaque, uint8_t *buffer, int size) noexcept {
  auto &self = *static_cast<FfmpegInput *>(opaque);
  try {
    while (self.audio_offset >= self.audio_pending.size()) {
      self.audio_pending.clear();
      self.audio_offset = 0;
      if (self.bytes_in - self.bytes_at_last_audio > MAX_BYTES_WITHOUT_AUDIO)
        throw AudioError(BASS_ERROR_FILEFORM, "no decodable audio in the stream");
      uint8_t raw[READ_CHUNK];
      size_t n = 0;
      if (!self.raw_prefix.empty()) {
        n = std::min(self.raw_prefix.size(), sizeof raw);
        std::memcpy(raw, self.raw_prefix.data(), n);
        self.raw_prefix.erase(0, n);
      } else {
        n = self.connection->Read(raw, sizeof raw);
      }
      if (n == 0) return AVERROR_EOF;
      if (self.download) self.download(raw, static_cast<DWORD>(n), self.user);
      self.icy->Feed(raw, n, self.audio_pending, self.metadata);
    }
    size_t n = std::min(static_cast<size_t>(size), self.audio_pending.size() - self.audio_offset);
    std::memcpy(buffer, self.audio_pending.data() + self.audio_offset, n);
    self.audio_offset += n;
    self.bytes_in += n;
    return static_cast<int>(n);
  } catch (...) {
    self.read_error = std::current_exception();
    return AVERROR_EXIT;
  }
}

bool FfmpegInput::Decode(std::vector<uint8_t> &out) {
  size_t before = out.size();
  auto receive = [&] {
    int error;
    while ((error = avcodec_receive_frame(decoder.get(), frame.get())) >= 0) {
      ScopeExit unref{[&] { av_frame_unref(frame.get()); }};
      Convert(*frame, out);
      failed_packets = 0;
      bytes_at_last_audio = bytes_in;
    }
    if (error != AVERROR(EAGAIN) && error != AVERROR_EOF) failed_packets++;
  };
  while (out.size() == before) {
    interrupt.Arm(STREAM_READ_TIMEOUT_MS);
    int error = av_read_frame(container.get(), packet.get());
    interrupt.Disarm();
    if (read_error) {
      std::exception_ptr e = read_error;
      read_error = nullptr;
      std::rethrow_exception(e);
    }
    if (error == AVERROR_EOF) {
      // What the decoder still holds, then the end.
      avcodec_send_packet(decoder.get(), nullptr);
      receive();
      return false;
    }
    if (error < 0) {
      if (interrupt.TimedOut()) throw AudioError(BASS_ERROR_TIMEOUT, "stream read: timed out");
      throw AudioError(BASS_ERROR_ENDED, "stream read: " + AvErrorText(error));
    }
    ScopeExit unref{[&] { av_packet_unref(packet.get()); }};
    if (packet->stream_index != stream_index) continue;
    error = avcodec_send_packet(decoder.get(), packet.get());
    if (error < 0 && error != AVERROR(EAGAIN))
      failed_packets++;
    else
      receive();
    if (failed_packets > MAX_FAILED_PACKETS)
      throw AudioError(BASS_ERROR_FILEFORM, "the stream cannot be decoded");
  }
  return true;
}

void FfmpegInput::Convert(const AVFrame &f, std::vector<uint8_t> &out) {
  int channels = f.ch_layout.nb_channels;
  if (channels < 1 || channels > MAX_CHANNELS || f.sample_rate < 1 || f.sample_rate > 384000 ||
      f.nb_samples < 0)
    throw AudioError(BASS_ERROR_FILEFORM, "decoded audio of an unusable format");
  if (out_rate == 0) out_rate = static_cast<DWORD>(f.sample_rate);
  const AVSampleFormat out_format = format == SampleFormat::Float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
  if (!resampler || f.sample_rate != in_rate || f.format != in_format || channels != in_channels) {
    AVChannelLayout in_layout{};
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(&in_layout, &f.ch_layout) < 0)
      av_channel_layout_default(&in_layout, channels);
    ScopeExit free_layout{[&] { av_channel_layout_uninit(&in_layout); }};
    // A mono stream is converted as mono and copied to both sides, at full level (the
    // resampler's own upmix would lower it by 3 dB).
    int wanted = channels == 1 ? 1 : 2;
    AVChannelLayout out_layout{};
    av_channel_layout_default(&out_layout, wanted);
    SwrContext *context = nullptr;
    if (swr_alloc_set_opts2(&context, &out_layout, out_format, static_cast<int>(out_rate), &in_layout,
                            static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr) < 0 ||
        swr_init(context) < 0) {
      swr_free(&context);
      throw AudioError(BASS_ERROR_FORMAT, "cannot convert the stream's audio");
    }
    resampler.reset(context);
    in_rate = f.sample_rate;
    in_format = f.format;
    in_channels = channels;
    out_channels = wanted;
  }
  const size_t sample_bytes = format == SampleFormat::Float ? 4 : 2;
  int capacity = swr_get_out_samples(resampler.get(), f.nb_samples);
  if (capacity <= 0) return;
  scratch.resize(static_cast<size_t>(capacity) * static_cast<size_t>(out_channels) * sample_bytes);
  uint8_t *planes[1] = {scratch.data()};
  int frames = swr_convert(resampler.get(), planes, capacity, const_cast<const uint8_t **>(f.extended_data),
                           f.nb_samples);
  if (frames <= 0) return;
  if (out_channels == 2) {
    out.insert(out.end(), scratch.begin(),
               scratch.begin() + static_cast<ptrdiff_t>(frames) * 2 * sample_bytes);
    return;
  }
  size_t start = out.size();
  out.resize(start + static_cast<size_t>(frames) * 2 * sample_bytes);
  for (int i = 0; i < frames; i++) {
    const uint8_t *sample = scratch.data() + static_cast<size_t>(i) * sample_bytes;
    uint8_t *dst = out.data() + start + static_cast<size_t>(i) * 2 * sample_bytes;
    std::memcpy(dst, sample, sample_bytes);
    std::memcpy(dst + sample_bytes, sample, sample_bytes);
  }
}

void FfmpegInput::TakeMetadata(std::vector<std::string> &blocks) {
  for (std::string &block : metadata) blocks.push_back(std::move(block));
  metadata.clear();
}
