#pragma once
// Owners of FFmpeg's handles, one each, released in the deleter; and FFmpeg's error texts.
// Used by the internet streams (ffmpeg/), the WMA encoder and the measuring of recordings.

#include <memory>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;

struct FfmpegDeleter {
  // An input's demuxer (avformat_open_input's); an output's is FfmpegOutput below.
  void operator()(AVFormatContext *p) const noexcept;
  void operator()(AVCodecContext *p) const noexcept;
  // A custom AVIOContext with its buffer.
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

// A muxer writing a file: the file (its pb, opened with avio_open) is closed, then the
// context freed. Closing does not write the trailer; the owner does that first.
struct FfmpegOutputDeleter {
  void operator()(AVFormatContext *p) const noexcept;
};
using FfmpegOutput = std::unique_ptr<AVFormatContext, FfmpegOutputDeleter>;

// FFmpeg's text for an AVERROR code.
std::string AvErrorText(int error);
