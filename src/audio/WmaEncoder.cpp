#include "audio/WmaEncoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "audio/Int16Samples.h"
#include "audio/Mixer.h"
#include "audio/PreparedEncoder.h"
#include "base/ScopeExit.h"

namespace {

// The standard WMA bit rates that are offered when the encoder takes them.
constexpr DWORD CANDIDATE_RATES[] = {24000, 32000,  40000,  48000,  64000,  80000,
                                     96000, 128000, 160000, 192000, 256000, 320000};
// libavcodec's WMA encoder caps a superframe at this many bytes (MAX_CODED_SUPERFRAME_SIZE);
// a bit rate that needs more would silently be encoded at less.
constexpr int64_t MAX_SUPERFRAME_BYTES = 32768;
// The highest rate the WMA encoder takes.
constexpr DWORD MAX_RATE = 48000;
// How often the writer looks at its queue when nothing wakes it.
constexpr int POLL_MS = 200;

// An opened WMA v2 encoder context, or null when libavcodec refuses the parameters.
FfmpegCodec OpenCodec(DWORD rate, DWORD channels, DWORD bitrate, bool global_header) {
  const AVCodec *wma = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
  if (wma == nullptr || rate == 0 || rate > MAX_RATE || channels < 1 || channels > 2) return nullptr;
  FfmpegCodec ctx(avcodec_alloc_context3(wma));
  if (!ctx) throw std::bad_alloc();
  ctx->sample_rate = static_cast<int>(rate);
  ctx->bit_rate = bitrate;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&ctx->ch_layout, static_cast<int>(channels));
  ctx->time_base = AVRational{1, static_cast<int>(rate)};
  if (global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(ctx.get(), wma, nullptr) < 0 ||
      int64_t{bitrate} * ctx->frame_size / (int64_t{rate} * 8) > MAX_SUPERFRAME_BYTES)
    return nullptr;
  return ctx;
}

size_t FrameBytes(DWORD flags) noexcept { return flags & BASS_SAMPLE_FLOAT ? 8 : 4; }

// ENCODER_QUEUE_SECONDS of input, whole frames; a rate the encoder refuses gets the
// smallest queue, as the constructor fails anyway.
size_t QueueBytes(DWORD rate, DWORD flags) noexcept {
  return size_t{std::clamp<DWORD>(rate, 1, MAX_RATE)} * FrameBytes(flags) * ENCODER_QUEUE_SECONDS;
}

}  // namespace

std::vector<DWORD> WmaEncoder::Rates(DWORD rate, DWORD channels) {
  std::vector<DWORD> rates;
  for (DWORD candidate : CANDIDATE_RATES)
    if (OpenCodec(rate, channels, candidate, false)) rates.push_back(candidate);
  return rates;
}

WmaEncoder::WmaEncoder(DWORD rate, DWORD _channels, DWORD flags, DWORD bitrate, const std::string &_path,
                       size_t preload_frames)
    : QueuedEncoder(QueueBytes(rate, flags) + preload_frames * FrameBytes(flags), FrameBytes(flags)),
      path(_path),
      channels(_channels),
      float_input((flags & BASS_SAMPLE_FLOAT) != 0),
      frame_bytes(FrameBytes(flags)),
      scratch(new int16_t[Mixer::CHUNK_FRAMES * 2]) {
  AVFormatContext *raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "asf", path.c_str()) < 0 || raw == nullptr)
    throw AudioError(BASS_ERROR_MEM, "asf muxer");
  format.reset(raw);
  codec = OpenCodec(rate, channels, bitrate, (format->oformat->flags & AVFMT_GLOBALHEADER) != 0);
  if (!codec) throw AudioError(BASS_ERROR_CODEC, "WMA encoder refuses the format");
  AVStream *stream = avformat_new_stream(format.get(), nullptr);
  if (stream == nullptr) throw AudioError(BASS_ERROR_MEM, "avformat_new_stream");
  avcodec_parameters_from_context(stream->codecpar, codec.get());
  stream->time_base = codec->time_base;
  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  if (!frame || !packet) throw AudioError(BASS_ERROR_MEM, "av_frame_alloc");
  frame->nb_samples = codec->frame_size;
  frame->format = codec->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
  frame->sample_rate = codec->sample_rate;
  if (av_frame_get_buffer(frame.get(), 0) < 0) throw AudioError(BASS_ERROR_MEM, "av_frame_get_buffer");
  if (avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0)
    throw AudioError(BASS_ERROR_CREATE, "cannot create the file");
  // The ASF muxer sends a packet at least every few seconds and pads it, and it never splits
  // an audio frame across packets: its default of 3200 bytes pads high bit rates far above
  // their size, a large packet pads low ones. About a second of data per packet keeps the
  // file near its bit rate.
  AVDictionary *options = nullptr;
  ScopeExit free_options{[&] { av_dict_free(&options); }};
  int64_t packet_size = std::clamp<int64_t>(int64_t{bitrate} / 8, codec->block_align + 100, 65536);
  av_dict_set_int(&options, "packet_size", packet_size, 0);
  if (avformat_write_header(format.get(), &options) < 0)
    throw AudioError(BASS_ERROR_CREATE, "cannot write the file header");
  // The header is on the disk before the encoder is handed on.
  avio_flush(format->pb);
  if (format->pb->error < 0) throw AudioError(BASS_ERROR_CREATE, "cannot write the file header");
  // The muxer fills a packet before it hands it to the file: about that much audio, and the
  // encoder's frame, are encoded without being in the file yet.
  const double packet_seconds = static_cast<double>(packet_size) * 8 / std::max<DWORD>(bitrate, 1);
  packet_hold_bytes =
      (static_cast<uint64_t>(packet_seconds * rate) + 2 * static_cast<uint64_t>(codec->frame_size)) *
      frame_bytes;
  marks.resize(MAX_MARKS);
  StartWriter();
}

WmaEncoder::~WmaEncoder() {
  KillNow();
  JoinWriter();
  // A file the writer did not finish is closed as it stands (FfmpegOutput).
}

void WmaEncoder::Write(const void *buffer, DWORD length) noexcept {
  Put(buffer, length - length % frame_bytes);
}

void WmaEncoder::Feed(const float *stereo, size_t frames) noexcept {
  if (float_input) {
    Put(stereo, frames * 8);
    return;
  }
  frames = std::min(frames, Mixer::CHUNK_FRAMES);
  ToInt16Samples(stereo, scratch.get(), frames * 2);
  Put(scratch.get(), frames * 4);
}

std::string WmaEncoder::FailureText() const {
  switch (CurrentFailure()) {
    case Failure::None:
      return {};
    case Failure::QueueFull:
      return "WMA encoder does not keep up: its input queue is full";
    default: {
      std::lock_guard g{error_mutex};
      return "WMA encoder cannot write " + path + (write_error.empty() ? "" : ": " + write_error);
    }
  }
}

void WmaEncoder::EncodeFrame(bool flush) {
  int err = avcodec_send_frame(codec.get(), flush ? nullptr : frame.get());
  if (err < 0) throw AudioError(BASS_ERROR_UNKNOWN, "avcodec_send_frame: " + AvErrorText(err));
  for (;;) {
    err = avcodec_receive_packet(codec.get(), packet.get());
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
    if (err < 0) throw AudioError(BASS_ERROR_UNKNOWN, "avcodec_receive_packet: " + AvErrorText(err));
    packet->stream_index = 0;
    av_packet_rescale_ts(packet.get(), codec->time_base, format->streams[0]->time_base);
    err = av_write_frame(format.get(), packet.get());
    av_packet_unref(packet.get());
    if (err < 0) throw AudioError(BASS_ERROR_CREATE, AvErrorText(err));
  }
}

void WmaEncoder::Mark() noexcept {
  marks[(first_mark + mark_count) % MAX_MARKS] = {avio_tell(format->pb), TakenBytes()};
  if (mark_count < MAX_MARKS)
    mark_count++;
  else
    first_mark = (first_mark + 1) % MAX_MARKS;
}

uint64_t WmaEncoder::OnDisk() const noexcept {
  // The file's own size: a write that failed part-way still left its first part there,
  // which the buffer's count of written bytes leaves out.
  struct stat file;
  const int64_t on_disk =
      ::stat(path.c_str(), &file) == 0 ? static_cast<int64_t>(file.st_size) : format->pb->bytes_written;
  // The last mark whose bytes are all in the file; none when even the oldest is not.
  uint64_t taken = 0;
  for (size_t i = 0; i < mark_count; i++) {
    const FileMark &mark = marks[(first_mark + i) % MAX_MARKS];
    if (mark.position > on_disk) break;
    taken = mark.taken;
  }
  return taken;
}

void WmaEncoder::Encode(const unsigned char *bytes, size_t length) {
  const size_t frames = length / frame_bytes;
  // Counted as taken frame by frame of the encoder, so that a failure in the middle of a long
  // run leaves what went before it counted.
  size_t counted = 0;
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
      Took((i + 1 - counted) * frame_bytes);
      counted = i + 1;
      Mark();
      // The encoder may keep a reference to the frame's buffer: write into a fresh one.
      if (av_frame_make_writable(frame.get()) < 0) throw AudioError(BASS_ERROR_MEM, "av_frame_make_writable");
      left = reinterpret_cast<float *>(frame->data[0]);
      right = channels == 2 ? reinterpret_cast<float *>(frame->data[1]) : nullptr;
    }
  }
  Took((frames - counted) * frame_bytes);
}

void WmaEncoder::Finish() {
  // The last partial frame is completed with silence: the encoder takes whole frames.
  if (filled > 0) {
    for (int ch = 0; ch < static_cast<int>(channels); ++ch) {
      auto *plane = reinterpret_cast<float *>(frame->data[ch]);
      std::fill(plane + filled, plane + frame->nb_samples, 0.0f);
    }
    frame->pts = samples;
    samples += filled;
    filled = 0;
    EncodeFrame(false);
  }
  EncodeFrame(true);
  int err = av_write_trailer(format.get());
  if (err < 0) throw AudioError(BASS_ERROR_CREATE, AvErrorText(err));
  // Closed here, so that the file is complete once the encoder counts as finished.
  err = avio_closep(&format->pb);
  if (err < 0) throw AudioError(BASS_ERROR_CREATE, AvErrorText(err));
}

void WmaEncoder::WriterThread() noexcept {
  // After a failed write nothing more is encoded: the file's writes fail from there on.
  bool broken = false;
  auto fail_with = [&](const std::exception &e) {
    if (broken) return;
    broken = true;
    try {
      std::lock_guard g{error_mutex};
      if (write_error.empty()) write_error = e.what();
    } catch (...) {
      // The failure still shows, without its reason.
    }
    Fail(Failure::WriteFailed);
    // What reached the disk is not known to the frame: what may not have counts as not
    // taken, so that the next file holds it (perhaps twice) rather than no file.
    const uint64_t taken = OnDisk();
    SetTaken(taken - std::min(taken, packet_hold_bytes));
  };
  while (!Killed()) {
    const bool stop = Stopping();
    // What a full queue held is still good audio and is written.
    const unsigned char *data;
    size_t length;
    while (!broken && !Killed() && (length = queue.Peek(data)) >= frame_bytes) {
      length -= length % frame_bytes;
      try {
        Encode(data, length);
      } catch (const std::exception &e) {
        fail_with(e);
      }
      queue.Consume(length);
    }
    if (stop) {
      // Written out (or broken): the file is finished and closed.
      if (!broken) {
        try {
          Finish();
        } catch (const std::exception &e) {
          fail_with(e);
        }
      }
      return;
    }
    WaitForWork(POLL_MS);
  }
}

// ---- the calls

HENCODE BASS_WMA_EncodeOpenFile(DWORD freq, DWORD chans, DWORD flags, DWORD bitrate, const char *file) {
  if (file == nullptr) return Fail(BASS_ERROR_ILLPARAM);
  // There is no WMA Pro encoder on this system (PreparedEncoder::Wma refuses the flag).
  PreparedEncoder prepared = PreparedEncoder::Wma(freq, chans, flags, bitrate, file);
  return prepared ? prepared.Start(0) : 0;
}

BOOL BASS_WMA_EncodeWrite(HENCODE handle, const void *buffer, DWORD length) {
  auto encoder = LookupObject<WmaEncoder>(handle);
  if (!encoder) return Fail(BASS_ERROR_HANDLE);
  if (buffer == nullptr && length > 0) return Fail(BASS_ERROR_ILLPARAM);
  encoder->Write(buffer, length);
  // A failed encoder takes nothing more; its failure is reported once, by BASS_Encode_IsActive
  // and EncoderFailureText.
  if (!encoder->Active()) return Fail(BASS_ERROR_ENDED);
  return Succeed(TRUE);
}

BOOL BASS_WMA_EncodeClose(HENCODE handle) {
  if (!LookupObject<WmaEncoder>(handle)) return Fail(BASS_ERROR_HANDLE);
  auto encoder = std::dynamic_pointer_cast<WmaEncoder>(UnregisterObject(handle));
  if (!encoder) return Fail(BASS_ERROR_HANDLE);
  // The writer thread writes out the queue and finishes the file; nobody waits for it here.
  encoder->Stop();
  ReapEncoders();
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
