/*
 * Opens one JACK client on a named server and turns its enabled capture and playback channels into
 * per-channel callbacks. The control thread edits ChannelState entries. Start() builds a Plan of
 * routes, registers and connects ports, activates the client and publishes the plan through an
 * atomic pointer. On JACK's thread, Process() reads the published plan each period. It copies or
 * converts input frames into each route's scratch in chunks, calls the callbacks and advances each
 * input's frame clock. Publish() swaps plans and frees the old one only after cycles_finished
 * shows that every callback started before the swap has ended; otherwise it parks the plan in
 * retired.
 */
#include "audio/jack/JackCard.h"

#include <jack/jack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

constexpr const char *CLIENT_NAME = "Tessaret";
constexpr const char *SOCKET_FOLDER = "/dev/shm";  // jackd2's socket folder on Linux
constexpr size_t CHUNK_FRAMES = 2048;              // scratch size; longer JACK periods go in chunks
// How long Publish() waits for a running callback before it parks the old plan instead of deleting
// it.
constexpr auto PLAN_RELEASE_TIMEOUT = std::chrono::milliseconds(1000);

// Number of JackCard objects alive in this process; the constructor admits only one at a time.
std::atomic<int> open_cards{0};

void Quiet(const char *) {}

// An unset or empty JACK_DEFAULT_SERVER gives "default".
std::string DefaultServer() {
  const char *name = std::getenv("JACK_DEFAULT_SERVER");
  return name && *name ? name : "default";
}

}  // namespace

// What the process callback does in one cycle; built whole by Start().
struct JackCard::Plan {
  // Either one capture route (a master input plus the inputs joined to it, interleaved) or one
  // playback channel. Start() sizes buffers and scratch so that the callback never allocates.
  struct Route {
    bool input = true;
    uint32_t channel = 0;
    bool float_samples = true;
    ChannelProc proc = nullptr;
    void *user = nullptr;
    std::vector<jack_port_t *> ports;
    std::vector<float *> buffers;        // the ports' buffers of the current cycle
    std::vector<unsigned char> scratch;  // CHUNK_FRAMES interleaved frames
    bool fresh = true;     // an input that did not deliver in the plan before: its clock starts anew
    bool started = false;  // the process thread has run it once
  };
  std::vector<Route> routes;
  std::vector<jack_port_t *> silent;  // output ports that play silence
};

void SilenceJackMessages() noexcept {
  jack_set_error_function(Quiet);
  jack_set_info_function(Quiet);
}

std::vector<std::string> ListJackServers() noexcept {
  std::vector<std::string> servers;
  try {
    std::string default_server = DefaultServer();
    // For uid 1000 the suffix is "_1000_0", so the socket "jack_default_1000_0" yields the server
    // name "default".
    std::string suffix = "_" + std::to_string(getuid()) + "_0";
    std::vector<std::string> others;
    bool default_runs = false;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(SOCKET_FOLDER, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // A name is skipped if it is too short to hold a non-empty server name between "jack_" and
      // the suffix, or if it ends in another user's uid.
      std::string file = it->path().filename().string();
      // jackd2 names its request socket jack_<server>_<uid>_0.
      if (file.size() <= 5 + suffix.size() || file.compare(0, 5, "jack_") != 0 ||
          file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      struct stat st;
      // Only real sockets count; a regular file whose name matches the pattern is skipped.
      if (stat(it->path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      std::string name = file.substr(5, file.size() - 5 - suffix.size());
      if (name == default_server)
        default_runs = true;
      else
        others.push_back(name);
    }
    // The other servers are sorted by name and follow the default one, which gives the card order.
    std::sort(others.begin(), others.end());
    if (default_runs) servers.push_back(default_server);
    servers.insert(servers.end(), others.begin(), others.end());
  } catch (...) {
    // Out of memory: no cards.
  }
  return servers;
}

JackCard::JackCard(const std::string &_server) : server(_server) {
  SilenceJackMessages();
  // libjack (jackd2) keeps the shared state of one server per process.
  if (open_cards.fetch_add(1) != 0) {
    open_cards.fetch_sub(1);
    throw JackError("jack_client_open(" + server + "): another JACK server is in use by this program");
  }
  jack_status_t status{};
  // JackNoStartServer keeps libjack from spawning a server; JackServerName makes it use `server`
  // instead of its default.
  client = jack_client_open(CLIENT_NAME, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                            &status, server.c_str());
  if (!client) {
    open_cards.fetch_sub(1);
    throw JackError("jack_client_open(" + server + "): server not running or refused the client");
  }
  // From here on, a throw (for example a vector growing out of memory) must also close the client
  // before the count is undone.
  try {
    jack_set_process_callback(client, Process, this);
    jack_on_info_shutdown(
        client,
        [](jack_status_t, const char *, void *self) {
          // Runs on a libjack thread and only raises the flag that Start(), Publish() and
          // Vanished() read.
          static_cast<JackCard *>(self)->vanished.store(true, std::memory_order_release);
        },
        this);
    // Fills full and short names in JACK's order. A port that cannot be looked up keeps its full
    // name as its short name.
    auto list = [&](unsigned long flags, std::vector<std::string> &full, std::vector<std::string> &shorts) {
      const char **ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
      for (const char **p = ports; p && *p; ++p) {
        full.push_back(*p);
        jack_port_t *port = jack_port_by_name(client, *p);
        shorts.push_back(port ? jack_port_short_name(port) : *p);
      }
      if (ports) jack_free(ports);
    };
    // The server's physical outputs deliver captured audio, so they become the card's input
    // channels; its physical inputs are the playback sinks.
    list(JackPortIsPhysical | JackPortIsOutput, input_ports, input_names);
    std::vector<std::string> playback_ports;
    list(JackPortIsPhysical | JackPortIsInput, playback_ports, output_names);
    // Output channel 0 exists even without playback ports: it only ever plays silence.
    if (output_names.empty()) output_names.push_back("out_1");
    inputs.resize(input_names.size());
    outputs.resize(output_names.size());
    input_clocks = std::make_unique<InputClock[]>(inputs.size());
  } catch (...) {
    jack_client_close(client);
    open_cards.fetch_sub(1);
    throw;
  }
}

JackCard::~JackCard() {
  // Closing ends the process callback for good; then nothing can see a plan any more.
  jack_client_close(client);
  // The client is already closed, so no callback can hold the published plan or any parked one,
  // and all of them are deleted without waiting.
  delete plan.exchange(nullptr);
  for (auto &[cycle, old] : retired) delete old;
  open_cards.fetch_sub(1);
}

// Each load is relaxed and separate, so the three counts may come from different cycles.
JackCard::InputCounts JackCard::Counts(unsigned channel) const noexcept {
  if (channel >= inputs.size()) return {};
  const InputClock &c = input_clocks[channel];
  return {c.delivered.load(std::memory_order_relaxed), c.lost.load(std::memory_order_relaxed),
          c.clock.load(std::memory_order_relaxed)};
}

unsigned JackCard::Rate() const noexcept { return jack_get_sample_rate(client); }
unsigned JackCard::BufferFrames() const noexcept { return jack_get_buffer_size(client); }

// Changes only the ChannelState; the running plan is untouched until the next Start().
bool JackCard::EnableChannel(bool input, unsigned channel, ChannelProc proc, void *user) noexcept {
  auto &list = input ? inputs : outputs;
  if (channel >= list.size()) return false;
  list[channel].enabled = proc != nullptr;
  list[channel].proc = proc;
  list[channel].user = user;
  return true;
}

bool JackCard::SetInputFormat(unsigned channel, bool float_samples) noexcept {
  if (channel >= inputs.size()) return false;
  inputs[channel].float_samples = float_samples;
  return true;
}

// Refuses an unknown channel, a master at or beyond the input count, and a channel joined to
// itself. Any negative master becomes -1, which means stand alone.
bool JackCard::JoinInput(unsigned channel, int master) noexcept {
  if (channel >= inputs.size() || master >= static_cast<int>(inputs.size()) ||
      master == static_cast<int>(channel))
    return false;
  inputs[channel].master = master < 0 ? -1 : master;
  return true;
}

jack_port_t *JackCard::EnsurePort(bool input, unsigned channel) {
  ChannelState &state = input ? inputs[channel] : outputs[channel];
  if (state.port) return state.port;
  // Port names are 1-based, so channel 0 becomes in_1. A port is registered once and then kept for
  // the card's life.
  std::string name = (input ? "in_" : "out_") + std::to_string(channel + 1);
  state.port = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                  input ? JackPortIsInput : JackPortIsOutput, 0);
  if (!state.port) throw JackError("jack_port_register(" + server + ", " + name + ") failed");
  return state.port;
}

void JackCard::Start() {
  if (Vanished()) throw JackError("JACK server " + server + " has gone");
  auto next = std::make_unique<Plan>();
  // Only this thread publishes, so the running plan cannot go away while it is looked at.
  const Plan *running_plan = plan.load(std::memory_order_acquire);
  // A capture route that is already running keeps its clock across the swap, so a restart does not
  // reset `next` and counts no false gap.
  auto delivering = [&](unsigned c) {
    if (running_plan)
      for (const auto &r : running_plan->routes)
        if (r.input && r.channel == c) return true;
    return false;
  };
  for (unsigned c = 0; c < inputs.size(); ++c) {
    // Disabled inputs and inputs joined to a master get no route of their own; joined inputs are
    // added to their master's ports below.
    if (!inputs[c].enabled || inputs[c].master >= 0) continue;
    Plan::Route route;
    route.input = true;
    route.channel = c;
    route.fresh = !delivering(c);
    route.float_samples = inputs[c].float_samples;
    route.proc = inputs[c].proc;
    route.user = inputs[c].user;
    route.ports.push_back(EnsurePort(true, c));
    // Joined inputs follow the master in channel order. For example, with channels 1 and 2 joined
    // to master 0, the ports are in_1, in_2, in_3.
    for (unsigned j = 0; j < inputs.size(); ++j)
      if (inputs[j].master == static_cast<int>(c)) route.ports.push_back(EnsurePort(true, j));
    route.buffers.resize(route.ports.size());
    // Holds one chunk of interleaved frames. For example, 3 ports of 16-bit samples need 2048 × 3
    // × 2 = 12288 bytes.
    route.scratch.resize(CHUNK_FRAMES * route.ports.size() * (route.float_samples ? 4 : 2));
    next->routes.push_back(std::move(route));
  }
  for (unsigned c = 0; c < outputs.size(); ++c) {
    if (!outputs[c].enabled) {
      // A disabled output whose port already exists is zeroed each cycle instead of keeping old
      // buffer contents.
      if (outputs[c].port) next->silent.push_back(outputs[c].port);
      continue;
    }
    Plan::Route route;
    route.input = false;
    route.channel = c;
    route.proc = outputs[c].proc;
    route.user = outputs[c].user;
    route.ports.push_back(EnsurePort(false, c));
    route.buffers.resize(1);
    route.scratch.resize(CHUNK_FRAMES * sizeof(float));
    next->routes.push_back(std::move(route));
  }
  // Publish() is noexcept and parks a plan only while retired is below its capacity. Reserving two
  // entries here leaves room without allocating there.
  retired.reserve(retired.size() + 2);
  // The client is activated only once; later Starts only publish a new plan.
  if (!active) {
    if (jack_activate(client) != 0) throw JackError("jack_activate(" + server + ") failed");
    active = true;
  }
  for (unsigned c = 0; c < inputs.size(); ++c) {
    ChannelState &state = inputs[c];
    if (!state.port || state.connected) continue;
    // The recorder takes the card's input; a port the user connects by hand adds to it.
    jack_connect(client, input_ports[c].c_str(), jack_port_name(state.port));
    state.connected = true;
  }
  // May block for up to PLAN_RELEASE_TIMEOUT while a callback still runs on the old plan.
  Publish(std::move(next));
  running = true;
}

void JackCard::Stop() noexcept {
  // The plan goes on until Start() replaces it: stopping the card to change one channel, as
  // the ASIO calls do, would otherwise cut a gap into every other channel it records.
  running = false;
}

void JackCard::Publish(std::unique_ptr<Plan> next) noexcept {
  Plan *old = plan.exchange(next.release(), std::memory_order_seq_cst);
  if (old) {
    // Process() increments cycles_started before it loads the plan, so every callback that may
    // have seen the old plan is counted here. Once cycles_finished reaches this number, none of
    // them can still read it.
    uint64_t cycle = cycles_started.load(std::memory_order_seq_cst);
    // The callback that may hold the old plan finishes within one JACK period.
    auto deadline = std::chrono::steady_clock::now() + PLAN_RELEASE_TIMEOUT;
    // Waiting also ends if the server has vanished, because no further callback may ever finish.
    while (cycles_finished.load(std::memory_order_acquire) < cycle && !Vanished() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (cycles_finished.load(std::memory_order_acquire) >= cycle)
      delete old;
    else if (retired.size() < retired.capacity())
      retired.emplace_back(cycle, old);
    // Otherwise the plan is left alone: a stuck callback may still read it.
  }
  FreeRetired();
}

void JackCard::FreeRetired() noexcept {
  uint64_t finished = cycles_finished.load(std::memory_order_acquire);
  // Deletes each parked plan whose recorded cycle count cycles_finished has reached and keeps the
  // rest.
  auto keep = std::remove_if(retired.begin(), retired.end(), [&](auto &entry) {
    if (entry.first > finished) return false;
    delete entry.second;
    return true;
  });
  retired.erase(keep, retired.end());
}

int JackCard::Process(uint32_t frames, void *self) noexcept {
  auto *card = static_cast<JackCard *>(self);
  // This increment must come before the plan load; Publish() relies on that order.
  card->cycles_started.fetch_add(1, std::memory_order_seq_cst);
  Plan *p = card->plan.load(std::memory_order_seq_cst);
  if (p) {
    const jack_nframes_t cycle_start = jack_last_frame_time(card->client);
    for (jack_port_t *port : p->silent)
      std::memset(jack_port_get_buffer(port, frames), 0, frames * sizeof(float));
    for (auto &route : p->routes) {
      for (size_t k = 0; k < route.ports.size(); ++k)
        route.buffers[k] = static_cast<float *>(jack_port_get_buffer(route.ports[k], frames));
      const size_t width = route.ports.size();
      InputClock *clock = route.input ? &card->input_clocks[route.channel] : nullptr;
      if (clock) {
        // The first run of a fresh route sets its clock to this cycle's start, so its first gap is
        // zero. A route carried over from the running plan keeps its clock.
        if (!route.started && route.fresh) clock->next = cycle_start;
        route.started = true;
        // Cycles the server did not run this client for; a frame time behind the expected one
        // (the clock was reset) starts it afresh.
        uint32_t gap = cycle_start - clock->next;
        // The unsigned subtraction wraps, so a frame time behind `next` gives at least 2^31. That
        // is treated as a clock reset, not as a huge gap.
        if (gap >= 0x80000000u) gap = 0;
        // Example: with next at 4096, cycle_start at 4608 and frames at 256, 512 frames are lost,
        // the clock advances by 768 and next becomes 4864.
        clock->next = cycle_start + frames;
        clock->lost.fetch_add(gap, std::memory_order_relaxed);
        clock->clock.fetch_add(uint64_t{gap} + frames, std::memory_order_relaxed);
      }
      // Periods longer than CHUNK_FRAMES go through scratch in pieces; 5000 frames give calls of
      // 2048, 2048 and 904 frames.
      for (uint32_t done = 0; done < frames;) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(CHUNK_FRAMES, frames - done));
        if (route.input) {
          if (route.float_samples) {
            auto *out = reinterpret_cast<float *>(route.scratch.data());
            for (uint32_t i = 0; i < n; ++i)
              for (size_t k = 0; k < width; ++k) out[i * width + k] = route.buffers[k][done + i];
          } else {
            auto *out = reinterpret_cast<int16_t *>(route.scratch.data());
            for (uint32_t i = 0; i < n; ++i)
              for (size_t k = 0; k < width; ++k) {
                // Scaling by 32768 and then clamping maps 1.0 to 32767 and -1.0 to -32768; lrint
                // rounds to the nearest value.
                float v = std::clamp(route.buffers[k][done + i] * 32768.0f, -32768.0f, 32767.0f);
                out[i * width + k] = static_cast<int16_t>(std::lrint(v));
              }
          }
          uint32_t bytes = static_cast<uint32_t>(n * width * (route.float_samples ? 4 : 2));
          route.proc(true, route.channel, route.scratch.data(), bytes, route.user);
        } else {
          auto *in = reinterpret_cast<float *>(route.scratch.data());
          // The callback fills n floats in scratch, which are then copied into the port buffer at
          // the chunk's offset.
          route.proc(false, route.channel, in, static_cast<uint32_t>(n * sizeof(float)), route.user);
          std::memcpy(route.buffers[0] + done, in, n * sizeof(float));
        }
        done += n;
      }
      // Counts frames, not samples, so a route with joined ports adds the period only once.
      if (clock) clock->delivered.fetch_add(frames, std::memory_order_relaxed);
    }
  }
  // This release pairs with the acquire loads in Publish() and FreeRetired(), so the callback's
  // reads of a plan finish before that plan is deleted.
  card->cycles_finished.fetch_add(1, std::memory_order_release);
  return 0;
}
