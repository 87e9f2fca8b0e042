#include "audio/WmaEncoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "base/ScopeExit.h"

namespace {

// The standard WMA bit rates that are offered when the encoder takes them.
constexpr DWORD CANDIDATE_RATES[] = {24000, 32000,  40000,  48000,  64000,  80000,
                                     96000, 128000, 160000, 192000, 256000, 320000};
// libavcodec's WMA encoder caps a superframe at this many bytes (MAX_CODED_SUPERFRAME_SIZE);
// a bit rate that needs more would silently be encoded at less.
constexpr int64_t MAX_SUPERFRAME_BYTES = 32768;

std::mutex open_mutex;
std::vector<std::weak_ptr<WmaEncoder>> open_encoders;

// An opened WMA v2 encoder context, or null when libavcodec refuses the parameters.
AVCodecContext *OpenCodec(DWORD rate, DWORD channels, DWORD bitrate, bool global_header) {
  const AVCodec *wma = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
  if (wma == nullptr || rate == 0 || rate > 48000 || channels < 1 || channels > 2) return nullptr;
  AVCodecContext *ctx = avcodec_alloc_context3(wma);
  if (ctx == nullptr) throw std::bad_alloc();
  ctx->sample_rate = static_cast<int>(rate);
  ctx->bit_rate = bitrate;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&ctx->ch_layout, static_cast<int>(channels));
  ctx->time_base = AVRational{1, static_cast<int>(rate)};
  if (global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(ctx, wma, nullptr) < 0 ||
      int64_t{bitrate} * ctx->frame_size / (int64_t{rate} * 8) > MAX_SUPERFRAME_BYTES) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::vector<DWORD> WmaEncoder::Rates(DWORD rate, DWORD channels) {
  std::vector<DWORD> rates;
  for (DWORD candidate : CANDIDATE_RATES) {
    AVCodecContext *ctx = OpenCodec(rate, channels, candidate, false);
    if (ctx == nullptr) continue;
    avcodec_free_context(&ctx);
    rates.push_back(candidate);
  }
  return rates;
}

WmaEncoder::WmaEncoder(DWORD rate, DWORD _channels, bool _float_input, DWORD bitrate, const std::string &path)
    : channels(_channels), float_input(_float_input) {
  // Every failure below leaves through the destructor of a fully built object, so that
  // whatever was opened is released in one place.
  auto fail = [this](int code, const char *what) {
    Close();
    throw AudioError(code, what);
  };
  if (avformat_alloc_output_context2(&format, nullptr, "asf", path.c_str()) < 0 || format == nullptr)
    throw AudioError(BASS_ERROR_MEM, "asf muxer");
  codec = OpenCodec(rate, channels, bitrate, (format->oformat->flags & AVFMT_GLOBALHEADER) != 0);
  if (codec == nullptr) fail(BASS_ERROR_CODEC, "WMA encoder refuses the format");
  AVStream *stream = avformat_new_stream(format, nullptr);
  if (stream == nullptr) fail(BASS_ERROR_MEM, "avformat_new_stream");
  avcodec_parameters_from_context(stream->codecpar, codec);
  stream->time_base = codec->time_base;
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (frame == nullptr || packet == nullptr) fail(BASS_ERROR_MEM, "av_frame_alloc");
  frame->nb_samples = codec->frame_size;
  frame->format = codec->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
  frame->sample_rate = codec->sample_rate;
  if (av_frame_get_buffer(frame, 0) < 0) fail(BASS_ERROR_MEM, "av_frame_get_buffer");
  if (avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0)
    fail(BASS_ERROR_CREATE, "cannot create the file");
  // The ASF muxer sends a packet at least every few seconds and pads it, and it never splits
  // an audio frame across packets: its default of 3200 bytes pads high bit rates far above
  // their size, a large packet pads low ones. About a second of data per packet keeps the
  // file near its bit rate.
  AVDictionary *options = nullptr;
  ScopeExit free_options{[&] { av_dict_free(&options); }};
  int64_t packet_size = std::clamp<int64_t>(int64_t{bitrate} / 8, codec->block_align + 100, 65536);
  av_dict_set_int(&options, "packet_size", packet_size, 0);
  if (avformat_write_header(format, &options) < 0) fail(BASS_ERROR_CREATE, "cannot write the file header");
  header_written = true;
}

WmaEncoder::~WmaEncoder() { Close(); }

void WmaEncoder::EncodeFrame(bool flush) {
  int err = avcodec_send_frame(codec, flush ? nullptr : frame);
  if (err < 0) throw AudioError(BASS_ERROR_UNKNOWN, "avcodec_send_frame");
  for (;;) {
    err = avcodec_receive_packet(codec, packet);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
    if (err < 0) throw AudioError(BASS_ERROR_UNKNOWN, "avcodec_receive_packet");
    packet->stream_index = 0;
    av_packet_rescale_ts(packet, codec->time_base, format->streams[0]->time_base);
    err = av_write_frame(format, packet);
    av_packet_unref(packet);
    if (err < 0) throw AudioError(BASS_ERROR_CREATE, "writing the WMA file");
  }
}

void WmaEncoder::Write(const void *buffer, DWORD length) {
  std::lock_guard guard{mutex};
  if (closed) throw AudioError(BASS_ERROR_ENDED, "WMA encoder closed");
  size_t frame_bytes = float_input ? 8 : 4;
  size_t frames = length / frame_bytes;
  auto *bytes = static_cast<const unsigned char *>(buffer);
  auto *left = reinterpret_cast<float *>(frame->data[0]);
  auto *right = channels == 2 ? reinterpret_cast<float *>(frame->data[1]) : nullptr;
  for (size_t i = 0; i < frames; ++i) {
    float l, r;
    if (float_input) {
      std::memcpy(&l, bytes + 8 * i, 4);
      std::memcpy(&r, bytes + 8 * i + 4, 4);
    } else {
      int16_t sl, sr;
      std::memcpy(&sl, bytes + 4 * i, 2);
      std::memcpy(&sr, bytes + 4 * i + 2, 2);
      l = sl / 32768.0f;
      r = sr / 32768.0f;
    }
    if (right) {
      left[filled] = l;
      right[filled] = r;
    } else {
      left[filled] = 0.5f * (l + r);
    }
    if (++filled == frame->nb_samples) {
      frame->pts = samples;
      samples += filled;
      filled = 0;
      EncodeFrame(false);
      // The encoder may keep a reference to the frame's buffer: write into a fresh one.
      if (av_frame_make_writable(frame) < 0) throw AudioError(BASS_ERROR_MEM, "av_frame_make_writable");
      left = reinterpret_cast<float *>(frame->data[0]);
      right = channels == 2 ? reinterpret_cast<float *>(frame->data[1]) : nullptr;
    }
  }
}

void WmaEncoder::Close() noexcept {
  std::lock_guard guard{mutex};
  if (closed) return;
  closed = true;
  if (header_written) {
    try {
      // The last partial frame is completed with silence: the encoder takes whole frames.
      if (filled > 0) {
        for (int ch = 0; ch < static_cast<int>(channels); ++ch) {
          auto *plane = reinterpret_cast<float *>(frame->data[ch]);
          std::fill(plane + filled, plane + frame->nb_samples, 0.0f);
        }
        frame->pts = samples;
        samples += filled;
        EncodeFrame(false);
      }
      EncodeFrame(true);
    } catch (...) {
      // The file is finished as far as it goes.
    }
    av_write_trailer(format);
  }
  if (format != nullptr) {
    if (format->pb != nullptr) avio_closep(&format->pb);
    avformat_free_context(format);
    format = nullptr;
  }
  avcodec_free_context(&codec);
  av_frame_free(&frame);
  av_packet_free(&packet);
}

void CloseAllWmaEncoders() noexcept {
  std::vector<std::weak_ptr<WmaEncoder>> all;
  {
    std::lock_guard guard{open_mutex};
    all.swap(open_encoders);
  }
  for (auto &weak : all)
    if (auto encoder = weak.lock()) {
      UnregisterObject(encoder->Handle());
      encoder->Close();
    }
}

// ---- the calls

HENCODE BASS_WMA_EncodeOpenFile(DWORD freq, DWORD chans, DWORD flags, DWORD bitrate, const char *file) {
  try {
    if (file == nullptr) return Fail(BASS_ERROR_ILLPARAM);
    // There is no WMA Pro encoder on this system.
    if (flags & BASS_WMA_ENCODE_PRO) return Fail(BASS_ERROR_CODEC);
    if (chans != 1 && chans != 2) return Fail(BASS_ERROR_FORMAT);
    auto encoder = std::make_shared<WmaEncoder>(freq, chans, (flags & BASS_SAMPLE_FLOAT) != 0, bitrate, file);
    HENCODE handle = RegisterObject(encoder);
    std::lock_guard guard{open_mutex};
    std::erase_if(open_encoders, [](auto &weak) { return weak.expired(); });
    open_encoders.push_back(encoder);
    return Succeed(handle);
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_WMA_EncodeWrite(HENCODE handle, const void *buffer, DWORD length) {
  try {
    auto encoder = LookupObject<WmaEncoder>(handle);
    if (!encoder) return Fail(BASS_ERROR_HANDLE);
    if (buffer == nullptr && length > 0) return Fail(BASS_ERROR_ILLPARAM);
    encoder->Write(buffer, length);
    return Succeed(TRUE);
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_WMA_EncodeClose(HENCODE handle) {
  if (!LookupObject<WmaEncoder>(handle)) return Fail(BASS_ERROR_HANDLE);
  auto encoder = UnregisterObject(handle);
  if (!encoder) return Fail(BASS_ERROR_HANDLE);
  encoder->Close();
  return Succeed(TRUE);
}

const DWORD *BASS_WMA_EncodeGetRates(DWORD freq, DWORD chans, DWORD flags) {
  // The list stays valid until the calling thread asks again.
  thread_local std::vector<DWORD> list;
  try {
    if (flags & BASS_WMA_ENCODE_PRO) {
      SetError(BASS_ERROR_CODEC);
      return nullptr;
    }
    list = WmaEncoder::Rates(freq, chans);
    if (list.empty()) {
      SetError(BASS_ERROR_CODEC);
      return nullptr;
    }
    list.push_back(0);
    return Succeed(list.data());
  } catch (...) {
    FailWithCurrentException();
    return nullptr;
  }
}
