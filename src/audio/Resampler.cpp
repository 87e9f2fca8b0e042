/*
 * Wraps one libswresample context that turns interleaved stereo (16-bit or float) at in_rate into
 * interleaved float stereo at out_rate; Convert feeds input and takes what fits, Flush drains the
 * tail after input ends.
 */
#include "audio/Resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

Resampler::Resampler(DWORD _in_rate, DWORD _out_rate, SampleFormat in_format)
    : in_rate(_in_rate), out_rate(_out_rate) {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  AVSampleFormat in_fmt = in_format == SampleFormat::Int16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
  int err = swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate), &stereo, in_fmt,
                                static_cast<int>(in_rate), 0, nullptr);
  if (err < 0 || swr == nullptr) throw AudioError(BASS_ERROR_FORMAT, "swr_alloc_set_opts2");
  // A failed swr_init leaves swr allocated, and a throwing constructor never runs the destructor,
  // so it is freed here first.
  if (swr_init(swr) < 0) {
    swr_free(&swr);
    throw AudioError(BASS_ERROR_FORMAT, "swr_init");
  }
}

Resampler::~Resampler() { swr_free(&swr); }

size_t Resampler::Convert(float *out, size_t out_frames, const void *in, size_t in_frames) noexcept {
  // Interleaved output is one plane, so the address of out serves as a one-element plane array.
  auto *out_planes = reinterpret_cast<uint8_t **>(&out);
  // A non-null input with count 0 asks only for buffered output; a null input would flush.
  static const uint8_t no_input[8] = {};
  const uint8_t *in_plane = in_frames > 0 ? static_cast<const uint8_t *>(in) : no_input;
  int n = swr_convert(swr, out_planes, static_cast<int>(out_frames), &in_plane, static_cast<int>(in_frames));
  // A negative error code from swr_convert counts as zero frames written.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t Resampler::Flush(float *out, size_t out_frames) noexcept {
  auto *out_planes = reinterpret_cast<uint8_t **>(&out);
  int n = swr_convert(swr, out_planes, static_cast<int>(out_frames), nullptr, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Passing in_rate as the base gives the delay in input frames.
int64_t Resampler::Delay() const noexcept { return swr_get_delay(swr, in_rate); }
