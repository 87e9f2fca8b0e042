#include "audio/alsa/AlsaCapture.h"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/ScopeExit.h"
#include "base/UrgentScheduling.h"

namespace {

constexpr unsigned PERIOD_US = 20000;   // 20 ms per buffer, like the slots' pump cycle
constexpr unsigned BUFFER_US = 500000;  // room for scheduling delays of the capture thread
constexpr int WAIT_MS = 100;            // bounds how long Stop() waits for the thread
// A PCM that delivers this far ahead of the wall clock has no clock of its own. A clocked
// PCM never leads by more than one block of its source: a sound card by none, the pulse
// plugin on a PulseAudio source that posts ahead of its clock (module-sine-source) by up to
// that source's latency of 2 s. Pacing a clocked PCM by the wall clock would let its
// buffer fill and overrun, so the margin is well above that.
constexpr double UNPACED_LEAD_S = 3.0;
constexpr double UNPACED_RATE_FACTOR = 1.1;

void QuietErrorHandler(const char *, int, const char *, int, const char *, ...) {}

std::string FirstLine(const char *text) {
  std::string s = text ? text : "";
  auto nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

}  // namespace

AlsaError::AlsaError(int _err, const std::string &call)
    : std::runtime_error(call + ": " + snd_strerror(_err)), err(_err) {}

void SilenceAlsaMessages() noexcept { snd_lib_error_set_handler(QuietErrorHandler); }

namespace {

// Plugins that only play: their capture side opens but never delivers.
constexpr const char *PLAYBACK_ONLY_TYPES[] = {"dmix", "upmix", "vdownmix", "a52"};
// Plugins that reach a sound server. Opening one would connect to the server, or start it,
// and whether it opened would depend on the server running at that moment.
constexpr const char *SERVER_TYPES[] = {"pulse", "jack", "pipewire", "bluealsa"};
// How deep slave definitions are followed in search of a sound server.
constexpr int MAX_SLAVE_DEPTH = 6;

bool IsOneOf(const char *text, const auto &list) {
  for (const char *item : list)
    if (std::strcmp(text, item) == 0) return true;
  return false;
}

bool ReachesServer(const char *name, int depth) noexcept;

// Whether an expanded definition is of a server type or names a slave that is.
bool DefinitionReachesServer(snd_config_t *node, int depth) noexcept {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, node) {
    snd_config_t *child = snd_config_iterator_entry(i);
    const char *id = nullptr;
    const char *text = nullptr;
    if (snd_config_get_id(child, &id) < 0 || !id) continue;
    if (snd_config_get_type(child) == SND_CONFIG_TYPE_COMPOUND) {
      if (DefinitionReachesServer(child, depth)) return true;
    } else if (snd_config_get_string(child, &text) >= 0 && text) {
      if (std::strcmp(id, "type") == 0 && IsOneOf(text, SERVER_TYPES)) return true;
      if (std::strcmp(id, "pcm") == 0 && ReachesServer(text, depth + 1)) return true;
    }
  }
  return false;
}

bool ReachesServer(const char *name, int depth) noexcept {
  // Too deep to follow: counted as a server, so that it is not opened.
  if (depth > MAX_SLAVE_DEPTH) return true;
  snd_config_t *definition = nullptr;
  if (snd_config_update() < 0 || !snd_config ||
      snd_config_search_definition(snd_config, "pcm", name, &definition) < 0)
    return false;
  bool server = DefinitionReachesServer(definition, depth);
  snd_config_delete(definition);
  return server;
}

std::string PcmType(const char *name) {
  snd_config_t *definition = nullptr;
  if (snd_config_update() < 0 || !snd_config ||
      snd_config_search_definition(snd_config, "pcm", name, &definition) < 0)
    return "";
  ScopeExit free_definition{[&] { snd_config_delete(definition); }};
  snd_config_t *type = nullptr;
  const char *text = nullptr;
  if (snd_config_search(definition, "type", &type) < 0 || snd_config_get_string(type, &text) < 0 || !text)
    return "";
  return text;
}

// Whether the PCM can capture. A sound server's PCM counts as one without being opened;
// the others are opened for capture for a moment, without waiting.
bool CanCapture(const char *name) {
  if (IsOneOf(PcmType(name).c_str(), PLAYBACK_ONLY_TYPES)) return false;
  if (ReachesServer(name, 0)) return true;
  snd_pcm_t *pcm = nullptr;
  int err = snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err >= 0) {
    snd_pcm_close(pcm);
    return true;
  }
  switch (-err) {
    case ENOENT:  // no such card, device file or capture side
    case ENODEV:
    case ENXIO:
    case EINVAL:
    case ENOTSUP:
    case ENOSYS:
      return false;
    default:  // busy, not permitted: it is there, and captures for its owner
      return true;
  }
}

}  // namespace

std::vector<AlsaDeviceHint> ListAlsaCaptureDevices() noexcept {
  std::vector<AlsaDeviceHint> devices;
  try {
    void **hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return devices;
    ScopeExit free_hints{[&] { snd_device_name_free_hint(hints); }};
    for (void **h = hints; *h; ++h) {
      char *name = snd_device_name_get_hint(*h, "NAME");
      char *desc = snd_device_name_get_hint(*h, "DESC");
      char *ioid = snd_device_name_get_hint(*h, "IOID");
      ScopeExit free_strings{[&] {
        free(name);
        free(desc);
        free(ioid);
      }};
      // No IOID means the PCM plays and captures.
      if (!name || (ioid && std::strcmp(ioid, "Input") != 0)) continue;
      std::string description = FirstLine(desc);
      devices.push_back({name, description.empty() ? std::string(name) : description, CanCapture(name)});
    }
  } catch (...) {
    // Out of memory while listing: the devices found so far are still good.
  }
  return devices;
}

// Owns the snd_pcm_t.
struct AlsaCapture::Pcm {
  explicit Pcm(const std::string &name) {
    int err = snd_pcm_open(&handle, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) throw AlsaError(err, "snd_pcm_open(" + name + ")");
  }
  ~Pcm() { snd_pcm_close(handle); }
  Pcm(const Pcm &) = delete;
  Pcm &operator=(const Pcm &) = delete;
  snd_pcm_t *handle = nullptr;
};

AlsaCapture::AlsaCapture(const std::string &_pcm_name)
    : pcm_name(_pcm_name), pcm(std::make_unique<Pcm>(_pcm_name)) {}

AlsaCapture::~AlsaCapture() { Stop(); }

void AlsaCapture::Start(unsigned _rate, unsigned channels, bool float_samples, DataProc _proc, void *_user) {
  Stop();
  snd_pcm_t *p = pcm->handle;
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  auto check = [&](int err, const char *call) {
    if (err < 0) throw AlsaError(err, std::string(call) + "(" + pcm_name + ")");
  };
  check(snd_pcm_hw_params_any(p, hw), "snd_pcm_hw_params_any");
  check(snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED), "snd_pcm_hw_params_set_access");
  check(snd_pcm_hw_params_set_format(p, hw, float_samples ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_S16_LE),
        "snd_pcm_hw_params_set_format");
  check(snd_pcm_hw_params_set_channels(p, hw, channels), "snd_pcm_hw_params_set_channels");
  check(snd_pcm_hw_params_set_rate_resample(p, hw, 1), "snd_pcm_hw_params_set_rate_resample");
  // The exact rate: the clients' streams are made at the rate asked for.
  check(snd_pcm_hw_params_set_rate(p, hw, _rate, 0), "snd_pcm_hw_params_set_rate");
  unsigned period_us = PERIOD_US;
  unsigned buffer_us = BUFFER_US;
  int dir = 0;
  check(snd_pcm_hw_params_set_period_time_near(p, hw, &period_us, &dir),
        "snd_pcm_hw_params_set_period_time_near");
  dir = 0;
  check(snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer_us, &dir),
        "snd_pcm_hw_params_set_buffer_time_near");
  check(snd_pcm_hw_params(p, hw), "snd_pcm_hw_params");
  snd_pcm_uframes_t period_size = 0;
  dir = 0;
  check(snd_pcm_hw_params_get_period_size(hw, &period_size, &dir), "snd_pcm_hw_params_get_period_size");
  if (period_size == 0) period_size = _rate / 50;
  snd_pcm_uframes_t buffer_size = 0;
  check(snd_pcm_hw_params_get_buffer_size(hw, &buffer_size), "snd_pcm_hw_params_get_buffer_size");
  check(snd_pcm_prepare(p), "snd_pcm_prepare");

  rate = _rate;
  frame_bytes = channels * (float_samples ? 4 : 2);
  period_frames = period_size;
  buffer_frames = buffer_size;
  period.assign(period_frames * frame_bytes, 0);
  proc = _proc;
  user = _user;
  stopping = false;
  vanished = false;
  check(snd_pcm_start(p), "snd_pcm_start");
  thread = std::thread([this] { Run(); });
}

void AlsaCapture::Stop() noexcept {
  if (!thread.joinable()) return;
  stopping = true;
  thread.join();
  snd_pcm_drop(pcm->handle);
}

void AlsaCapture::Run() noexcept {
  pthread_setname_np(pthread_self(), "capture:alsa");
  // The device overruns once its buffer is full: the reader must not wait for a busy machine.
  // A real-time policy where the system grants one, as for the slots' pumps; else the normal one.
  EnterLowestRealTime();
  snd_pcm_t *p = pcm->handle;
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  uint64_t total_frames = 0;
  bool unpaced = false;
  auto last_read = started;
  auto recover = [&](int err) {
    if (err == -EPIPE) {
      // An overrun: the PCM stopped with its buffer full, and the restart discards that buffer,
      // so everything captured since the last read is gone (at least one buffer). An estimate:
      // ALSA says only that it happened.
      double since_read = std::chrono::duration<double>(Clock::now() - last_read).count();
      auto frames = static_cast<uint64_t>(since_read * rate);
      lost_frames.fetch_add(std::max<uint64_t>(frames, buffer_frames), std::memory_order_relaxed);
      // A PCM that overruns has a clock of its own: it must not be held to the wall clock.
      unpaced = false;
    }
    // An overrun or a suspend is survivable; anything else means the device is gone.
    if (snd_pcm_recover(p, err, 1) < 0) return false;
    return snd_pcm_start(p) >= 0 || snd_pcm_state(p) == SND_PCM_STATE_RUNNING;
  };
  while (!stopping.load(std::memory_order_acquire)) {
    int ready = snd_pcm_wait(p, WAIT_MS);
    if (ready < 0) {
      if (recover(ready)) continue;
      break;
    }
    if (ready == 0) continue;
    snd_pcm_sframes_t n = snd_pcm_readi(p, period.data(), period_frames);
    if (n == -EAGAIN || n == 0) {
      // Ready but nothing to read: a moment's pause, so that a plugin that keeps saying so
      // cannot make this thread spin at its priority.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (n < 0) {
      if (recover(static_cast<int>(n))) continue;
      break;
    }
    last_read = Clock::now();
    proc(period.data(), static_cast<uint32_t>(static_cast<size_t>(n) * frame_bytes), user);
    delivered_frames.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    // A virtual PCM such as "null" hands out samples as fast as they are read; hold it to the
    // wall clock instead of flooding the clients.
    total_frames += static_cast<uint64_t>(n);
    double audio_s = static_cast<double>(total_frames) / rate;
    double elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
    if (!unpaced && audio_s > elapsed_s * UNPACED_RATE_FACTOR + UNPACED_LEAD_S) unpaced = true;
    if (unpaced && audio_s > elapsed_s) {
      auto lead = std::chrono::duration<double>(std::min(audio_s - elapsed_s, WAIT_MS / 1000.0));
      std::this_thread::sleep_for(lead);
    }
  }
  if (!stopping.load(std::memory_order_acquire)) vanished.store(true, std::memory_order_release);
}
