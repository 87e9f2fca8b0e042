#include "audio/RecordedLength.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <stdexcept>

#include "audio/FfmpegHandles.h"
#include "base/ScopeExit.h"

namespace {

// The containers the encoders write; MP2 files are read by the "mp3" demuxer.
constexpr const char *RECORDING_FORMATS = "mp3,ogg,asf";

int Interrupt(void *opaque) noexcept {
  try {
    return (*static_cast<const std::function<bool()> *>(opaque))() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace

double MeasureRecordedSeconds(const std::string &path, const std::function<bool()> &cancelled) {
  AVFormatContext *raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  raw->interrupt_callback = {&Interrupt, const_cast<std::function<bool()> *>(&cancelled)};
  AVDictionary *options = nullptr;
  ScopeExit free_options{[&] { av_dict_free(&options); }};
  av_dict_set(&options, "format_whitelist", RECORDING_FORMATS, 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // avformat_open_input frees the context when it fails.
  int error = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
  if (error < 0) throw std::runtime_error("cannot read " + path + ": " + AvErrorText(error));
  FfmpegFormat format(raw);
  error = avformat_find_stream_info(format.get(), nullptr);
  if (error < 0) throw std::runtime_error("cannot read " + path + ": " + AvErrorText(error));
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) throw std::runtime_error("no audio in " + path);
  const AVRational time_base = format->streams[stream]->time_base;

  FfmpegPacket packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  int64_t summed = 0;  // durations of the packets that have one
  bool every_packet_timed = true;
  int64_t first = AV_NOPTS_VALUE, end = AV_NOPTS_VALUE;  // the span of their times
  while ((error = av_read_frame(format.get(), packet.get())) >= 0) {
    ScopeExit unref{[&] { av_packet_unref(packet.get()); }};
    if (packet->stream_index != stream) continue;
    if (packet->duration > 0)
      summed += packet->duration;
    else
      every_packet_timed = false;
    const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (at == AV_NOPTS_VALUE) continue;
    if (first == AV_NOPTS_VALUE || at < first) first = at;
    const int64_t after = at + std::max<int64_t>(packet->duration, 0);
    if (end == AV_NOPTS_VALUE || after > end) end = after;
  }
  // A file cut off in the middle of a packet ends with an error there: what came before
  // counts. Only a stop by `cancelled` ends the measuring.
  if (error == AVERROR_EXIT || cancelled()) throw std::runtime_error("measuring " + path + " was stopped");
  int64_t ticks = summed;
  if (!every_packet_timed && first != AV_NOPTS_VALUE) ticks = std::max(ticks, end - first);
  return static_cast<double>(ticks) * av_q2d(time_base);
}
