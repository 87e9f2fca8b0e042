/*
 * Uses FFmpeg for clips in three ways: FrameDecoder turns single MPEG frames into queued samples,
 * FrameEncoder turns queued float samples into MPEG packets of a clip's format, and FileDecoder
 * reads any other recording from a chosen sample on. Both decoders convert through AppendFrame and
 * SampleOf into the queue's one or two float channels. Each constructor quiets FFmpeg's log first
 * and throws ClipError on failure. FileDecoder needs Start() before Decode(). FrameEncoder needs
 * Flush() after its last Encode() to release the frames it still holds.
 */
#include "audio/clip/ClipCodecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <mutex>

#include "audio/clip/AudioClip.h"

namespace {

// The Layer II delay of FFmpeg's and twolame's encoders, when the encoder does not say.
constexpr int LAYER2_ENCODER_DELAY = 481;
// LAME's quality setting for the frames a clip encodes (0 best and slowest, 9 fastest).
constexpr int MP3_CLIP_QUALITY = 7;

// FFmpeg's own messages (a damaged frame, frames left in an encoder) would go to the program's
// standard error, which is the service's journal; failures are reported as ClipErrors instead.
void QuietFfmpeg() {
  // call_once sets the level a single time, even when several decoders and encoders are built at
  // once on different threads.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
}

// Turns an FFmpeg error code into text for ClipError messages.
std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Sample i of channel c of a decoded frame, as float.
float SampleOf(const AVFrame &f, int c, int i) noexcept {
  const int n = f.ch_layout.nb_channels;
  // Planar formats keep one plane per channel, indexed by i. Packed formats interleave all
  // channels in plane 0 at i * n + c. Integer samples are divided by their full scale, so an int16
  // of -32768 becomes -1.0. Any other format reads as 0.
  switch (static_cast<AVSampleFormat>(f.format)) {
    case AV_SAMPLE_FMT_FLTP:
      return reinterpret_cast<const float *>(f.extended_data[c])[i];
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float *>(f.extended_data[0])[i * n + c];
    case AV_SAMPLE_FMT_S16P:
      return reinterpret_cast<const int16_t *>(f.extended_data[c])[i] / 32768.0f;
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const int16_t *>(f.extended_data[0])[i * n + c] / 32768.0f;
    case AV_SAMPLE_FMT_S32P:
      return static_cast<float>(reinterpret_cast<const int32_t *>(f.extended_data[c])[i] / 2147483648.0);
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(reinterpret_cast<const int32_t *>(f.extended_data[0])[i * n + c] /
                                2147483648.0);
    default:
      return 0;
  }
}

// Appends samples [from, nb_samples) of a decoded MPEG frame to out (mono to both channels,
// stereo averaged for one).
void AppendFrame(const AVFrame &f, int from, PcmQueue &out) {
  // For example, a 1152-sample frame with from = 100 appends 1052 samples.
  const int count = f.nb_samples - from;
  if (count <= 0) return;
  std::vector<float> planes[2];
  // Channels beyond the second are ignored.
  const int in = std::min(f.ch_layout.nb_channels, 2);
  for (int c = 0; c < out.Channels(); c++) {
    planes[c].resize(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
      // Stereo into a mono queue is averaged. Otherwise min(c, in - 1) reads channel 0 for both
      // outputs when the source is mono, which duplicates it.
      if (out.Channels() == 1 && in == 2)
        planes[c][i] = 0.5f * (SampleOf(f, 0, from + i) + SampleOf(f, 1, from + i));
      else
        planes[c][i] = SampleOf(f, std::min(c, in - 1), from + i);
    }
  }
  // planes[1] stays empty for a mono queue, and Append then reads only the first plane.
  const float *p[2] = {planes[0].data(), planes[1].data()};
  out.Append(p, static_cast<size_t>(count));
}

}  // namespace

FrameDecoder::FrameDecoder(int layer) {
  QuietFfmpeg();
  // Layer 3 selects the MP3 decoder; any other layer selects MP2.
  const AVCodec *decoder = avcodec_find_decoder(layer == 3 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_MP2);
  if (!decoder) throw ClipError("No MPEG audio decoder in FFmpeg");
  codec.reset(avcodec_alloc_context3(decoder));
  packet.reset(av_packet_alloc());
  frame.reset(av_frame_alloc());
  if (!codec || !packet || !frame) throw ClipError("Out of memory for a decoder");
  if (int err = avcodec_open2(codec.get(), decoder, nullptr); err < 0)
    throw ClipError("Cannot open the MPEG audio decoder: " + AvError(err));
}

void FrameDecoder::Decode(const std::string &bytes, int samples, PcmQueue &out) {
  // av_new_packet allocates a packet of the frame's size, and the frame's bytes are copied into
  // it.
  if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) throw ClipError("Out of memory");
  std::copy(bytes.begin(), bytes.end(), packet->data);
  int err = avcodec_send_packet(codec.get(), packet.get());
  // The packet is unreferenced as soon as it is sent, because the same packet is reused for every
  // frame.
  av_packet_unref(packet.get());
  int got = 0;
  if (err >= 0) {
    // Every frame the packet yields is appended, and their samples are counted in got so they can
    // be checked against the expected count.
    while (avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
      got += frame->nb_samples;
      AppendFrame(*frame, 0, out);
      av_frame_unref(frame.get());
    }
  }
  // A damaged frame keeps its place on the time line as silence.
  if (got < samples) out.AppendSilence(static_cast<size_t>(samples - got));
}

FrameEncoder::FrameEncoder(const ClipFormat &format) : channels(format.channels) {
  QuietFfmpeg();
  const bool mp3 = format.codec == ClipFormat::Codec::MP3;
  const AVCodec *encoder = avcodec_find_encoder_by_name(mp3 ? "libmp3lame" : "libtwolame");
  // For MP2, twolame is preferred, with FFmpeg's own mp2 encoder as the fallback.
  if (!encoder && !mp3) encoder = avcodec_find_encoder_by_name("mp2");
  if (!encoder) throw ClipError(std::string("FFmpeg has no ") + (mp3 ? "MP3" : "MP2") + " encoder");
  codec.reset(avcodec_alloc_context3(encoder));
  packet.reset(av_packet_alloc());
  frame.reset(av_frame_alloc());
  if (!codec || !packet || !frame) throw ClipError("Out of memory for an encoder");
  codec->sample_rate = format.rate;
  codec->bit_rate = int64_t{format.kbps} * 1000;
  av_channel_layout_default(&codec->ch_layout, format.channels);
  // The best of the formats the encoder takes; samples are converted in Encode().
  codec->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  // Starts from the first format the encoder lists, or S16 if it lists none. FLTP is taken if it
  // is offered, since the queue already holds float.
  for (const AVSampleFormat *f = encoder->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == AV_SAMPLE_FMT_FLTP) codec->sample_fmt = *f;
  if (mp3) {
    av_opt_set_int(codec->priv_data, "reservoir", 0, 0);
    // LAME's faster search ("-q 7"): at the high rate of a clip's encoded frames it costs
    // nothing audible and halves the time of a clip that is mostly encoded.
    codec->compression_level = MP3_CLIP_QUALITY;
    av_opt_set_int(codec->priv_data, "joint_stereo", format.joint_stereo ? 1 : 0, 0);
  } else if (std::string(encoder->name) == "libtwolame") {
    // The mode option is set only on twolame; the fallback mp2 encoder does not get it.
    const char *mode = format.channels == 1 ? "mono" : format.joint_stereo ? "joint_stereo" : "stereo";
    av_opt_set(codec->priv_data, "mode", mode, 0);
  }
  if (int err = avcodec_open2(codec.get(), encoder, nullptr); err < 0)
    throw ClipError(std::string("Cannot open the ") + encoder->name + " encoder for " +
                    std::to_string(format.rate) + " Hz, " + std::to_string(format.kbps) +
                    " kbit/s: " + AvError(err));
  // The encoder's reported initial padding is used when it gives one; otherwise a fixed default
  // for the layer is used.
  delay = codec->initial_padding > 0 ? codec->initial_padding : mp3 ? 1105 : LAYER2_ENCODER_DELAY;
  frame_samples = codec->frame_size > 0 ? codec->frame_size : 1152;
}

void FrameEncoder::Encode(PcmQueue &in, std::deque<std::string> &out) {
  // At most one frame's worth of samples is encoded per call. For example, 500 queued samples with
  // a 1152-sample frame size give a short 500-sample frame. An empty queue does nothing.
  const int n = static_cast<int>(std::min<size_t>(in.Frames(), static_cast<size_t>(frame_samples)));
  if (n == 0) return;
  // The reused frame is released before its fields are set, so av_frame_get_buffer allocates fresh
  // buffers for the new size.
  av_frame_unref(frame.get());
  frame->nb_samples = n;
  frame->format = codec->sample_fmt;
  frame->sample_rate = codec->sample_rate;
  av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
  if (av_frame_get_buffer(frame.get(), 0) < 0) throw ClipError("Out of memory");
  for (int c = 0; c < channels; c++) {
    const float *src = in.Channel(c);
    for (int i = 0; i < n; i++) {
      float v = src[i];
      switch (codec->sample_fmt) {
        case AV_SAMPLE_FMT_FLTP:
          reinterpret_cast<float *>(frame->extended_data[c])[i] = v;
          break;
        case AV_SAMPLE_FMT_FLT:
          reinterpret_cast<float *>(frame->extended_data[0])[i * channels + c] = v;
          break;
        default: {
          // Clamping before rounding keeps full-scale input in int16 range: 1.0 * 32768 would
          // overflow, so it becomes 32767.
          float x = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
          auto s = static_cast<int16_t>(std::lrintf(x));
          if (codec->sample_fmt == AV_SAMPLE_FMT_S16P)
            reinterpret_cast<int16_t *>(frame->extended_data[c])[i] = s;
          else
            reinterpret_cast<int16_t *>(frame->extended_data[0])[i * channels + c] = s;
        }
      }
    }
  }
  // The samples leave the queue once they are copied into the frame, before the encoder sees them.
  in.Drop(static_cast<size_t>(n));
  if (int err = avcodec_send_frame(codec.get(), frame.get()); err < 0)
    throw ClipError("The encoder failed: " + AvError(err));
  Drain(out);
}

void FrameEncoder::Flush(std::deque<std::string> &out) {
  // A null frame tells the encoder the stream has ended. AVERROR_EOF is accepted, so flushing an
  // encoder that has already ended does not throw.
  if (int err = avcodec_send_frame(codec.get(), nullptr); err < 0 && err != AVERROR_EOF)
    throw ClipError("The encoder failed: " + AvError(err));
  Drain(out);
}

// Packets are collected until the encoder wants more input (EAGAIN) or is fully flushed (EOF).
// Each packet is copied into a string because the packet object is reused.
void FrameEncoder::Drain(std::deque<std::string> &out) {
  for (;;) {
    int err = avcodec_receive_packet(codec.get(), packet.get());
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
    if (err < 0) throw ClipError("The encoder failed: " + AvError(err));
    out.emplace_back(reinterpret_cast<const char *>(packet->data), static_cast<size_t>(packet->size));
    av_packet_unref(packet.get());
  }
}

FileDecoder::FileDecoder(const std::string &_path) : path(_path) {
  QuietFfmpeg();
  AVFormatContext *raw = nullptr;
  if (int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); err < 0)
    throw ClipError("Cannot open \"" + path + "\": " + AvError(err));
  container.reset(raw);
  if (avformat_find_stream_info(container.get(), nullptr) < 0)
    throw ClipError("\"" + path + "\" holds no audio FFmpeg can read");
  const AVCodec *decoder = nullptr;
  stream = av_find_best_stream(container.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0 || !decoder) throw ClipError("\"" + path + "\" holds no audio FFmpeg can decode");
  AVStream *st = container->streams[stream];
  codec.reset(avcodec_alloc_context3(decoder));
  packet.reset(av_packet_alloc());
  frame.reset(av_frame_alloc());
  if (!codec || !packet || !frame) throw ClipError("Out of memory for a decoder");
  avcodec_parameters_to_context(codec.get(), st->codecpar);
  if (int err = avcodec_open2(codec.get(), decoder, nullptr); err < 0)
    throw ClipError("Cannot decode \"" + path + "\": " + AvError(err));
  rate = codec->sample_rate;
  // Files with more than two channels are read as two.
  channels = std::min(codec->ch_layout.nb_channels, 2);
  if (rate <= 0 || channels <= 0) throw ClipError("\"" + path + "\" has no usable audio format");
  // The length comes from the stream's duration, rescaled to samples. If that is missing, it comes
  // from the container's duration in AV_TIME_BASE units. If both are missing, it stays -1. For
  // example, a stream duration of 90000 at a 1/90000 time base and 44100 Hz gives 44100 samples.
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    samples = av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
  else if (container->duration != AV_NOPTS_VALUE && container->duration > 0)
    samples = av_rescale_q(container->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, rate});
}

void FileDecoder::Start(int64_t _first) {
  first = _first;
  // A position of -1 makes Convert derive the position again from the first frame after the seek.
  position = -1;
  draining = false;
  // Half a second before the first sample, so that the decoder settles before it.
  if (first > rate) {
    AVStream *st = container->streams[stream];
    int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    int64_t ts = start + av_rescale_q(first - rate / 2, AVRational{1, rate}, st->time_base);
    if (av_seek_frame(container.get(), stream, ts, AVSEEK_FLAG_BACKWARD) < 0)
      av_seek_frame(container.get(), stream, start, AVSEEK_FLAG_BACKWARD);
  } else {
    av_seek_frame(container.get(), stream, 0, AVSEEK_FLAG_BACKWARD);
  }
  // Flushing drops decoder state left over from before the seek.
  avcodec_flush_buffers(codec.get());
}

void FileDecoder::Convert(PcmQueue &out) {
  AVStream *st = container->streams[stream];
  if (position < 0) {
    // The first frame after a seek fixes the position from its timestamp relative to the stream
    // start. A frame with no timestamp counts as sample 0.
    int64_t pts = frame->best_effort_timestamp;
    int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    position = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts - start, st->time_base, AVRational{1, rate});
    // A seek that went too far (an index that lies) would skip audio: read from the start.
    if (position > first) {
      av_seek_frame(container.get(), stream, 0, AVSEEK_FLAG_BACKWARD);
      avcodec_flush_buffers(codec.get());
      // Resetting the position means the next frame after the seek to the start sets it again.
      position = -1;
      return;
    }
  }
  int64_t frame_start = position;
  position += frame->nb_samples;
  // Frames that end at or before the first wanted sample are decoded but not kept.
  if (position <= first) return;
  // A frame that straddles the first wanted sample is cut. For example, with frame_start 418816
  // and first 419000, the first 184 samples are skipped.
  int from = static_cast<int>(std::max<int64_t>(0, first - frame_start));
  AppendFrame(*frame, from, out);
}

bool FileDecoder::Decode(PcmQueue &out) {
  size_t before = out.Frames();
  // The loop runs until out grows. Frames that fall wholly before first add nothing, so more
  // packets are read until one does.
  while (out.Frames() == before) {
    int err = avcodec_receive_frame(codec.get(), frame.get());
    if (err >= 0) {
      if (frame->sample_rate != rate) throw ClipError("\"" + path + "\" changes its sample rate");
      Convert(out);
      av_frame_unref(frame.get());
      continue;
    }
    if (err == AVERROR_EOF) return false;
    if (err != AVERROR(EAGAIN)) throw ClipError("Cannot decode \"" + path + "\": " + AvError(err));
    // After the end-of-input flush, EAGAIN means no more frames will come.
    if (draining) return false;
    err = av_read_frame(container.get(), packet.get());
    if (err < 0) {
      draining = true;
      avcodec_send_packet(codec.get(), nullptr);
      continue;
    }
    // Packets of other streams are discarded.
    if (packet->stream_index == stream) avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
  }
  return true;
}
