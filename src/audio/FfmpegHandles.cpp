/*
 * Frees each FFmpeg handle type with the library's own release call and turns an AVERROR code into
 * FFmpeg's text.
 */
#include "audio/FfmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

void FfmpegDeleter::operator()(AVFormatContext *p) const noexcept { avformat_close_input(&p); }
void FfmpegDeleter::operator()(AVCodecContext *p) const noexcept { avcodec_free_context(&p); }
void FfmpegDeleter::operator()(AVIOContext *p) const noexcept {
  // avio_context_free does not free the I/O buffer, so the buffer is freed first.
  if (p) av_freep(&p->buffer);
  avio_context_free(&p);
}
void FfmpegDeleter::operator()(AVPacket *p) const noexcept { av_packet_free(&p); }
void FfmpegDeleter::operator()(AVFrame *p) const noexcept { av_frame_free(&p); }
void FfmpegDeleter::operator()(SwrContext *p) const noexcept { swr_free(&p); }

void FfmpegOutputDeleter::operator()(AVFormatContext *p) const noexcept {
  if (!p) return;
  // The file opened with avio_open is closed before the context is freed.
  if (p->pb) avio_closep(&p->pb);
  avformat_free_context(p);
}

std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}
