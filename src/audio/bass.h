#pragma once
// The audio engine's call interface. Every slot, device and stream of the program goes
// through these calls: 32-bit handles with 0 for failure, FALSE (0) for a failed BOOL call,
// and a per-thread error code read with BASS_ErrorGetCode(). Only what the program uses is
// offered. The engine is the program's own (src/audio and its backends alsa/, jack/,
// pulse/, ffmpeg/).

#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using QWORD = uint64_t;
using BOOL = int;
using HSTREAM = DWORD;  // push stream, mixer, internet stream
using HRECORD = DWORD;  // running capture channel of a recording device
using HDSP = DWORD;     // DSP callback on a channel
using HFX = DWORD;      // effect on a channel
using HSYNC = DWORD;    // sync on a channel
using HENCODE = DWORD;  // encoder (command-line program or WMA file)

#ifndef TRUE
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
#endif

// Error codes (BASS_ErrorGetCode). The texts are AudioErrorText's.
constexpr int BASS_OK = 0;
constexpr int BASS_ERROR_MEM = 1;
constexpr int BASS_ERROR_FILEOPEN = 2;
constexpr int BASS_ERROR_DRIVER = 3;
constexpr int BASS_ERROR_HANDLE = 5;
constexpr int BASS_ERROR_FORMAT = 6;
constexpr int BASS_ERROR_POSITION = 7;
constexpr int BASS_ERROR_INIT = 8;
constexpr int BASS_ERROR_START = 9;
constexpr int BASS_ERROR_ALREADY = 14;
constexpr int BASS_ERROR_NOCHAN = 18;
constexpr int BASS_ERROR_ILLTYPE = 19;
constexpr int BASS_ERROR_ILLPARAM = 20;
constexpr int BASS_ERROR_DEVICE = 23;
constexpr int BASS_ERROR_NOPLAY = 24;
constexpr int BASS_ERROR_FREQ = 25;
constexpr int BASS_ERROR_NOTFILE = 27;
constexpr int BASS_ERROR_NONET = 32;
constexpr int BASS_ERROR_CREATE = 33;
constexpr int BASS_ERROR_NOTAVAIL = 37;
constexpr int BASS_ERROR_DECODE = 38;
constexpr int BASS_ERROR_TIMEOUT = 40;
constexpr int BASS_ERROR_FILEFORM = 41;
constexpr int BASS_ERROR_CODEC = 44;
constexpr int BASS_ERROR_ENDED = 45;
constexpr int BASS_ERROR_UNKNOWN = -1;

// Options of BASS_SetConfig.
constexpr DWORD BASS_CONFIG_FLOATDSP = 9;
constexpr DWORD BASS_CONFIG_NET_PLAYLIST = 21;

// Sample and stream flags.
constexpr DWORD BASS_SAMPLE_FLOAT = 0x100;
constexpr DWORD BASS_STREAM_RESTRATE = 0x80000;
constexpr DWORD BASS_STREAM_DECODE = 0x200000;

// Device record flags.
constexpr DWORD BASS_DEVICE_ENABLED = 1;
constexpr DWORD BASS_DEVICE_INPUT = 0x10;

// Syncs and tags.
constexpr DWORD BASS_SYNC_END = 2;
constexpr DWORD BASS_SYNC_META = 4;
constexpr DWORD BASS_TAG_META = 5;

// Effects: the pure delay is the only one.
constexpr DWORD BASS_FX_BFX_ECHO3 = 0x1000C;
constexpr int BASS_BFX_CHANALL = -1;

// Encoders.
constexpr DWORD BASS_ENCODE_NOHEAD = 1;
constexpr DWORD BASS_ENCODE_FP_16BIT = 4;
constexpr DWORD BASS_WMA_ENCODE_STANDARD = 0x2000;
constexpr DWORD BASS_WMA_ENCODE_PRO = 0x4000;

// Encoder states of BASS_Encode_IsActive.
constexpr DWORD BASS_ACTIVE_STOPPED = 0;
constexpr DWORD BASS_ACTIVE_PLAYING = 1;

// ASIO channel formats.
constexpr DWORD BASS_ASIO_FORMAT_16BIT = 16;
constexpr DWORD BASS_ASIO_FORMAT_FLOAT = 19;

// Callbacks. None may throw.
using RECORDPROC = BOOL(HRECORD handle, const void *buffer, DWORD length, void *user);
using ASIOPROC = DWORD(BOOL input, DWORD channel, void *buffer, DWORD length, void *user);
using WASAPIPROC = DWORD(void *buffer, DWORD length, void *user);
using STREAMPROC = DWORD(HSTREAM handle, void *buffer, DWORD length, void *user);
using DOWNLOADPROC = void(const void *buffer, DWORD length, void *user);
using DSPPROC = void(HDSP handle, DWORD channel, void *buffer, DWORD length, void *user);
using SYNCPROC = void(HSYNC handle, DWORD channel, DWORD data, void *user);
using ENCODEPROC = void(HENCODE handle, DWORD channel, const void *buffer, DWORD length, void *user);

// The procedure value of a push stream (all 32 bits set).
inline STREAMPROC *const STREAMPROC_PUSH = reinterpret_cast<STREAMPROC *>(static_cast<intptr_t>(-1));

// Record of a recording device (ALSA capture PCM). The texts live as long as the engine.
struct BASS_DEVICEINFO {
  const char *name;
  const char *driver;
  DWORD flags;
};

// Record of an ASIO card (a JACK server).
struct BASS_ASIO_DEVICEINFO {
  const char *name;
  const char *driver;
};

// Record of the initialised ASIO card.
struct BASS_ASIO_INFO {
  char name[32];
  DWORD version;
  DWORD inputs;
  DWORD outputs;
  DWORD bufmin;
  DWORD bufmax;
  DWORD bufpref;
  int bufgran;
};

// Record of one ASIO channel (a JACK port).
struct BASS_ASIO_CHANNELINFO {
  DWORD group;
  DWORD format;
  char name[32];
};

// Record of a WASAPI endpoint (a PulseAudio source).
struct BASS_WASAPI_DEVICEINFO {
  const char *name;
  const char *id;
  DWORD type;
  DWORD flags;
  float minperiod;
  float defperiod;
  DWORD mixfreq;
  DWORD mixchans;
};

// Record of the initialised WASAPI device; the rate is its second 32-bit field.
struct BASS_WASAPI_INFO {
  DWORD initflags;
  DWORD freq;
  DWORD chans;
  DWORD format;
  DWORD buflen;
  float volmax;
  float volmin;
  float volstep;
};

// Parameters of the delay effect (BASS_FX_BFX_ECHO3): dry 0, wet 1, delay in seconds.
struct BASS_BFX_ECHO3 {
  float dry_mix;
  float wet_mix;
  float delay;
  int channel;
};

// --- process set-up and errors
int BASS_ErrorGetCode();
BOOL BASS_SetConfig(DWORD option, DWORD value);
DWORD BASS_GetConfig(DWORD option);
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void *window, void *clsid);
BOOL BASS_Start();
BOOL BASS_SetDevice(DWORD device);
DWORD BASS_FX_GetVersion();

// --- recording devices (ALSA)
BOOL BASS_RecordGetDeviceInfo(DWORD device, BASS_DEVICEINFO *info);
BOOL BASS_RecordInit(int device);
BOOL BASS_RecordSetDevice(DWORD device);
HRECORD BASS_RecordStart(DWORD freq, DWORD chans, DWORD flags, RECORDPROC *proc, void *user);
BOOL BASS_RecordFree();

// --- ASIO cards (JACK servers)
BOOL BASS_ASIO_GetDeviceInfo(DWORD device, BASS_ASIO_DEVICEINFO *info);
BOOL BASS_ASIO_Init(int device);
BOOL BASS_ASIO_GetInfo(BASS_ASIO_INFO *info);
BOOL BASS_ASIO_ChannelGetInfo(BOOL input, DWORD channel, BASS_ASIO_CHANNELINFO *info);
BOOL BASS_ASIO_SetDevice(DWORD device);
BOOL BASS_ASIO_SetRate(double rate);
double BASS_ASIO_GetRate();
BOOL BASS_ASIO_ChannelEnable(BOOL input, DWORD channel, ASIOPROC *proc, void *user);
BOOL BASS_ASIO_ChannelSetFormat(BOOL input, DWORD channel, DWORD format);
BOOL BASS_ASIO_ChannelJoin(BOOL input, DWORD channel, int channel2);
BOOL BASS_ASIO_Start(DWORD buflen);
BOOL BASS_ASIO_Stop();
BOOL BASS_ASIO_ControlPanel();
BOOL BASS_ASIO_Free();

// --- WASAPI endpoints (PulseAudio sources)
BOOL BASS_WASAPI_GetDeviceInfo(DWORD device, BASS_WASAPI_DEVICEINFO *info);
BOOL BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float buffer, float period,
                      WASAPIPROC *proc, void *user);
BOOL BASS_WASAPI_SetDevice(DWORD device);
BOOL BASS_WASAPI_Start();
BOOL BASS_WASAPI_Stop(BOOL reset);
BOOL BASS_WASAPI_GetInfo(BASS_WASAPI_INFO *info);
BOOL BASS_WASAPI_Free();

// --- streams
HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC *proc, void *user);
DWORD BASS_StreamPutData(HSTREAM handle, const void *buffer, DWORD length);
HSTREAM BASS_StreamCreateURL(const char *url, DWORD offset, DWORD flags, DOWNLOADPROC *proc, void *user);
BOOL BASS_StreamFree(HSTREAM handle);

// --- mixing, DSP, effects
HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags);
BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD flags);
HDSP BASS_ChannelSetDSP(DWORD handle, DSPPROC *proc, void *user, int priority);
BOOL BASS_ChannelRemoveDSP(DWORD handle, HDSP dsp);
HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority);
BOOL BASS_FXSetParameters(HFX handle, const void *params);
DWORD BASS_ChannelGetData(DWORD handle, void *buffer, DWORD length);
// Holds off (TRUE) or allows again (FALSE) the reads of a channel, so that one encoder can
// be ended and the next started with no read in between.
BOOL BASS_ChannelLock(DWORD handle, BOOL lock);

// --- time, tags, syncs
QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos);
double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos);
const char *BASS_ChannelGetTags(DWORD handle, DWORD tags);
HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC *proc, void *user);

// --- encoding
HENCODE BASS_Encode_Start(DWORD handle, const char *cmdline, DWORD flags, ENCODEPROC *proc, void *user);
BOOL BASS_Encode_Stop(DWORD handle);
// Sends samples in the channel's format (float stereo) to the encoder as if a read of the
// channel had brought them. The caller holds the channel's lock (BASS_ChannelLock), so that no
// read feeds the encoder at the same time.
BOOL BASS_Encode_Write(DWORD handle, const void *buffer, DWORD length);
// BASS_ACTIVE_PLAYING while the encoder takes data, BASS_ACTIVE_STOPPED once it has failed
// (the program ended, its pipe broke or its queue overflowed) or was stopped.
DWORD BASS_Encode_IsActive(DWORD handle);
HENCODE BASS_WMA_EncodeOpenFile(DWORD freq, DWORD chans, DWORD flags, DWORD bitrate, const char *file);
BOOL BASS_WMA_EncodeWrite(HENCODE handle, const void *buffer, DWORD length);
BOOL BASS_WMA_EncodeClose(HENCODE handle);
const DWORD *BASS_WMA_EncodeGetRates(DWORD freq, DWORD chans, DWORD flags);
