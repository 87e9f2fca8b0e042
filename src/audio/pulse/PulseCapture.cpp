#include "audio/pulse/PulseCapture.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <memory>

namespace {

constexpr pa_usec_t CONNECT_TIMEOUT_US = 1000000;  // a local server answers at once
constexpr pa_usec_t REQUEST_TIMEOUT_US = 3000000;
constexpr double FRAGMENT_SECONDS = 0.02;  // one buffer per 20 ms, like the slots' pump cycle

// Holds the threaded mainloop's lock for a scope.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop *_m) : m(_m) { pa_threaded_mainloop_lock(m); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(m); }
  MainloopLock(const MainloopLock &) = delete;
  MainloopLock &operator=(const MainloopLock &) = delete;

 private:
  pa_threaded_mainloop *m;
};

struct WaitTimer {
  pa_threaded_mainloop *m;
  bool expired = false;
  static void Fire(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self) {
    auto *t = static_cast<WaitTimer *>(self);
    t->expired = true;
    pa_threaded_mainloop_signal(t->m, 0);
  }
};

// With the lock held: waits until done() or until `timeout` has passed; returns done().
template <typename F>
bool WaitUntil(pa_threaded_mainloop *m, pa_context *c, pa_usec_t timeout, F done) {
  WaitTimer timer{m};
  pa_time_event *event = pa_context_rttime_new(c, pa_rtclock_now() + timeout, WaitTimer::Fire, &timer);
  while (!done() && !timer.expired) pa_threaded_mainloop_wait(m);
  if (event) pa_threaded_mainloop_get_api(m)->time_free(event);
  return done();
}

void SignalMainloop(pa_context *, void *m) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(m), 0);
}

}  // namespace

PulseError::PulseError(int _err, const std::string &call)
    : std::runtime_error(call + ": " + pa_strerror(_err)), err(_err) {}

namespace {

// One owner per libpulse handle. The context and the stream are released with the
// mainloop's lock held (PulseConnection's destructor takes it); their callbacks are cleared
// first, so that none runs any more.
struct MainloopFree {
  void operator()(pa_threaded_mainloop *m) const noexcept {
    pa_threaded_mainloop_stop(m);
    pa_threaded_mainloop_free(m);
  }
};
struct ContextFree {
  void operator()(pa_context *c) const noexcept {
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct StreamFree {
  void operator()(pa_stream *s) const noexcept {
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};

}  // namespace

// The event thread, the context on it and optionally a record stream, each with its owner;
// released in reverse order.
struct PulseConnection {
  PulseConnection() : owned_mainloop(pa_threaded_mainloop_new()) {
    mainloop = owned_mainloop.get();
    if (!mainloop) throw PulseError(PA_ERR_INTERNAL, "pa_threaded_mainloop_new");
    pa_threaded_mainloop_set_name(mainloop, "capture:pulse");
    if (pa_threaded_mainloop_start(mainloop) < 0)
      throw PulseError(PA_ERR_INTERNAL, "pa_threaded_mainloop_start");
  }

  ~PulseConnection() {
    MainloopLock lock{mainloop};
    owned_stream.reset();
    owned_context.reset();
  }
  PulseConnection(const PulseConnection &) = delete;
  PulseConnection &operator=(const PulseConnection &) = delete;

  // With the lock held: connects the context, never spawning a server. Throws PulseError.
  void Connect(pa_context_notify_cb_t state_callback, void *userdata) {
    owned_context.reset(pa_context_new(pa_threaded_mainloop_get_api(mainloop), "Tessaret"));
    context = owned_context.get();
    if (!context) throw PulseError(PA_ERR_INTERNAL, "pa_context_new");
    pa_context_set_state_callback(context, state_callback, userdata);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      throw PulseError(pa_context_errno(context), "pa_context_connect");
    auto settled = [&] {
      auto state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!WaitUntil(mainloop, context, CONNECT_TIMEOUT_US, settled))
      throw PulseError(PA_ERR_TIMEOUT, "pa_context_connect");
    if (pa_context_get_state(context) != PA_CONTEXT_READY)
      throw PulseError(pa_context_errno(context), "pa_context_connect");
  }

  // With the lock held: a new record stream on the context. Throws PulseError.
  void NewStream(const char *name, const pa_sample_spec &spec, const pa_channel_map &map) {
    owned_stream.reset(pa_stream_new(context, name, &spec, &map));
    stream = owned_stream.get();
    if (!stream) throw PulseError(pa_context_errno(context), "pa_stream_new");
  }

  // Declared first, released last: the event thread outlives the context and the stream.
  std::unique_ptr<pa_threaded_mainloop, MainloopFree> owned_mainloop;
  std::unique_ptr<pa_context, ContextFree> owned_context;
  std::unique_ptr<pa_stream, StreamFree> owned_stream;
  // The handles as the calls borrow them.
  pa_threaded_mainloop *mainloop = nullptr;
  pa_context *context = nullptr;
  pa_stream *stream = nullptr;
};

std::vector<PulseSourceInfo> ListPulseSources() noexcept {
  struct Listing {
    explicit Listing(pa_threaded_mainloop *m) : mainloop(m) {}
    pa_threaded_mainloop *mainloop;
    std::vector<PulseSourceInfo> sources;
    bool done = false;
    static void Add(pa_context *, const pa_source_info *info, int eol, void *self) {
      auto *l = static_cast<Listing *>(self);
      if (eol != 0 || !info) {
        l->done = true;
        pa_threaded_mainloop_signal(l->mainloop, 0);
        return;
      }
      try {
        l->sources.push_back({info->name ? info->name : "", info->description ? info->description : "",
                              info->sample_spec.rate, info->sample_spec.channels});
      } catch (...) {
        // Out of memory: the list ends here.
      }
    }
  };
  try {
    PulseConnection connection;
    MainloopLock lock{connection.mainloop};
    connection.Connect(SignalMainloop, connection.mainloop);
    Listing listing{connection.mainloop};
    pa_operation *op = pa_context_get_source_info_list(connection.context, Listing::Add, &listing);
    if (!op) return {};
    bool complete = WaitUntil(connection.mainloop, connection.context, REQUEST_TIMEOUT_US, [&] {
      return listing.done || pa_context_get_state(connection.context) != PA_CONTEXT_READY;
    });
    pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!complete || !listing.done) return {};
    return std::move(listing.sources);
  } catch (...) {
    return {};
  }
}

PulseCapture::PulseCapture(const std::string &source, unsigned _rate, unsigned _channels, DataProc _proc,
                           void *_user)
    : connection(std::make_unique<PulseConnection>()),
      rate(_rate),
      channels(_channels),
      proc(_proc),
      user(_user) {
  auto context_state = [](pa_context *c, void *self) {
    auto *capture = static_cast<PulseCapture *>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
      capture->vanished.store(true, std::memory_order_release);
    pa_threaded_mainloop_signal(capture->connection->mainloop, 0);
  };
  auto stream_state = [](pa_stream *s, void *self) {
    auto *capture = static_cast<PulseCapture *>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) capture->vanished.store(true, std::memory_order_release);
    pa_threaded_mainloop_signal(capture->connection->mainloop, 0);
  };
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<uint8_t>(channels)};
  if (!pa_sample_spec_valid(&spec)) throw PulseError(PA_ERR_INVALID, "pa_sample_spec(" + source + ")");
  pa_channel_map map;
  if (!pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT))
    throw PulseError(PA_ERR_INVALID, "pa_channel_map_init_auto(" + source + ")");

  MainloopLock lock{connection->mainloop};
  connection->Connect(context_state, this);
  pa_context *c = connection->context;
  try {
    connection->NewStream("Tessaret capture", spec, map);
  } catch (const PulseError &e) {
    throw PulseError(e.Err(), "pa_stream_new(" + source + ")");
  }
  pa_stream *s = connection->stream;
  pa_stream_set_state_callback(s, stream_state, this);
  pa_stream_set_read_callback(s, ReadCallback, this);
  pa_buffer_attr attr{};
  // The record queue in the server must hold what the source posts at once, or the server
  // drops the rest without telling the client. A source posts up to its latency in one go:
  // 2 s for module-sine-source and other fixed-latency sources, up to 2 s for a timer-driven
  // ALSA source that no client asks for less, and PipeWire may change its quantum at any
  // time. The queue is only a ceiling (the server passes each block on as it comes), so it
  // gets the server's maximum (4 MiB: 11.9 s of float stereo at 44100 Hz), the one size
  // that no source's latency can outgrow unnoticed.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize =
      static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(FRAGMENT_SECONDS * 1e6), &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // DONT_MOVE: when the source goes away the stream ends rather than recording another one.
  auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0)
    throw PulseError(pa_context_errno(c), "pa_stream_connect_record(" + source + ")");
  auto settled = [&] {
    auto state = pa_stream_get_state(s);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  };
  if (!WaitUntil(connection->mainloop, c, REQUEST_TIMEOUT_US, settled))
    throw PulseError(PA_ERR_TIMEOUT, "pa_stream_connect_record(" + source + ")");
  if (pa_stream_get_state(s) != PA_STREAM_READY)
    throw PulseError(pa_context_errno(c), "pa_stream_connect_record(" + source + ")");
  vanished = false;
  if (const pa_sample_spec *actual = pa_stream_get_sample_spec(s)) rate = actual->rate;
  if (const pa_buffer_attr *granted = pa_stream_get_buffer_attr(s)) queue_bytes = granted->maxlength;
}

uint64_t PulseCapture::DeliveredFrames() const noexcept {
  return delivered_bytes.load(std::memory_order_relaxed) / (size_t{channels} * sizeof(float));
}

uint64_t PulseCapture::LostFrames() const noexcept {
  return hole_bytes.load(std::memory_order_relaxed) / (size_t{channels} * sizeof(float));
}

PulseCapture::~PulseCapture() { connection.reset(); }

void PulseCapture::Start() {
  MainloopLock lock{connection->mainloop};
  if (vanished.load(std::memory_order_acquire))
    throw PulseError(PA_ERR_CONNECTIONTERMINATED, "pa_stream_cork");
  delivering.store(true, std::memory_order_release);
  pa_operation *op = pa_stream_cork(connection->stream, 0, nullptr, nullptr);
  if (!op) throw PulseError(pa_context_errno(connection->context), "pa_stream_cork");
  pa_operation_unref(op);
}

void PulseCapture::Stop(bool reset) noexcept {
  MainloopLock lock{connection->mainloop};
  // Fragments already on their way are dropped from here on.
  delivering.store(false, std::memory_order_release);
  if (vanished.load(std::memory_order_acquire)) return;
  if (pa_operation *op = pa_stream_cork(connection->stream, 1, nullptr, nullptr)) pa_operation_unref(op);
  if (reset)
    if (pa_operation *op = pa_stream_flush(connection->stream, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseCapture::ReadCallback(pa_stream *stream, size_t, void *self) noexcept {
  auto *capture = static_cast<PulseCapture *>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void *data = nullptr;
    size_t length = 0;
    if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
    if (capture->delivering.load(std::memory_order_acquire)) {
      if (data) {
        capture->proc(data, static_cast<uint32_t>(length), capture->user);
        capture->delivered_bytes.fetch_add(length, std::memory_order_relaxed);
      } else {
        // A hole: the clients get what was captured, nothing made up, and the gap is counted.
        capture->hole_bytes.fetch_add(length, std::memory_order_relaxed);
      }
    }
    pa_stream_drop(stream);
  }
}
