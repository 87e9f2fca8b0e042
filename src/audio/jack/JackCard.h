#pragma once
// JACK: the ASIO cards of the engine. Each running JACK server is one card; its channels are
// the server's physical capture ports in JACK's order. The BASS_ASIO_* calls (JackAsio.cpp)
// are built on what this header offers. No call here ever starts a JACK server
// (JackNoStartServer), and the program's client is always named "Tessaret".
//
// Which servers are cards: the default server (JACK_DEFAULT_SERVER, else "default") first
// when it runs, then every other server of this user that has a socket in JACK's socket
// folder (/dev/shm), by name. libjack (jackd2) serves one server per process at a time, so
// only one card can be open at once; opening a second one fails.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct _jack_client;
struct _jack_port;

// A failed JACK call; the message names the call and the server.
class JackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The names of the JACK servers that may be running, in card order (above). Looks only at
// JACK's socket folder and opens no client; a server killed without cleaning up may still be
// listed and then fails to open. Never throws.
std::vector<std::string> ListJackServers() noexcept;

// Silences libjack's own messages on standard error; failures are reported by the engine.
void SilenceJackMessages() noexcept;

// The client "Tessaret" on one server: one card. Owns the jack_client_t and its ports.
//
// Channels are numbered from 0 per direction. An enabled input channel gets the port
// "Tessaret:in_<n+1>", connected from the server's physical capture port n when the port is
// made; channels joined to it follow it, and its ChannelProc receives all of them
// interleaved, as 16-bit or float samples. An enabled output channel gets "Tessaret:out_<n+1>"
// (connected to nothing) and plays what its ChannelProc writes, as float samples.
//
// Channel changes take effect at the next Start(). The process callback reads an immutable
// plan that Start() replaces whole; the old plan is freed once the callback can no longer
// see it, and the callback never waits on the thread that changes the card. Stop() only
// allows changes again: the running plan goes on until the next Start() replaces it or the
// card closes, so that a restart that adds or removes a channel costs the other channels
// not a single frame.
//
// Every input channel that delivers counts, from JACK's frame clock, the frames it handed
// to its callback and the frames it missed: a cycle whose frame time is not where the
// previous one ended (the server skipped the client) is a gap of lost frames.
class JackCard {
 public:
  // The callback of a channel: input true for capture. Must not block or allocate.
  using ChannelProc = uint32_t (*)(bool input, uint32_t channel, void *buffer, uint32_t length,
                                   void *user) noexcept;

  // Opens the client on `server` without starting a server. Throws JackError.
  explicit JackCard(const std::string &_server);
  // Closes the client (which also ends the process callback) and frees the ports.
  ~JackCard();
  JackCard(const JackCard &) = delete;
  JackCard &operator=(const JackCard &) = delete;

  const std::string &Server() const noexcept { return server; }
  unsigned Rate() const noexcept;
  unsigned BufferFrames() const noexcept;
  // The short names of the physical capture ports (the input channels), as found at opening.
  const std::vector<std::string> &InputNames() const noexcept { return input_names; }
  size_t OutputCount() const noexcept { return output_names.size(); }

  // Enables a channel with its callback, or disables it with a null callback. False for a
  // channel number the card does not have.
  bool EnableChannel(bool input, unsigned channel, ChannelProc proc, void *user) noexcept;
  // 16-bit (false) or float (true) samples for an input channel's callback.
  bool SetInputFormat(unsigned channel, bool float_samples) noexcept;
  // Makes input channel `channel` follow `master` (or stand alone again with master < 0).
  bool JoinInput(unsigned channel, int master) noexcept;

  // Makes the ports of the enabled channels, activates the client and starts delivery.
  // Throws JackError (server gone, ports refused) or std::bad_alloc.
  void Start();
  // Allows channel changes until the next Start(); delivery goes on as it is until then (or
  // until the card closes). The client stays active and keeps its ports and their
  // connections. Never throws.
  void Stop() noexcept;
  bool Running() const noexcept { return running; }
  // What input channel `channel` has delivered since the card was opened, if its callback
  // was enabled on it (its joined channels count with it): frames delivered, frames lost in
  // gaps of the frame clock, and frames the frame clock advanced while it delivered. Zero
  // for a channel the card does not have. Any thread.
  struct InputCounts {
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint64_t clock = 0;
  };
  InputCounts Counts(unsigned channel) const noexcept;
  // True once the server has shut down or dropped the client.
  bool Vanished() const noexcept { return vanished.load(std::memory_order_acquire); }

 private:
  struct ChannelState {
    bool enabled = false;
    ChannelProc proc = nullptr;
    void *user = nullptr;
    bool float_samples = true;
    int master = -1;
    _jack_port *port = nullptr;
    bool connected = false;  // the physical port was connected to it once
  };
  // One input channel's frame clock and counts; `next` is the process thread's alone.
  struct InputClock {
    uint32_t next = 0;  // the frame time at which its next cycle should begin
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> clock{0};
  };
  struct Plan;
  static int Process(uint32_t frames, void *self) noexcept;
  _jack_port *EnsurePort(bool input, unsigned channel);
  void Publish(std::unique_ptr<Plan> plan) noexcept;
  void FreeRetired() noexcept;

  std::string server;
  _jack_client *client = nullptr;
  std::vector<std::string> input_names;
  std::vector<std::string> input_ports;  // full names of the physical capture ports
  std::vector<std::string> output_names;
  std::vector<ChannelState> inputs;
  std::vector<ChannelState> outputs;
  std::unique_ptr<InputClock[]> input_clocks;  // one per input channel
  bool active = false;
  bool running = false;
  std::atomic<Plan *> plan{nullptr};
  std::vector<std::pair<uint64_t, Plan *>> retired;  // plans no longer published, with the cycle count then
  std::atomic<uint64_t> cycles_started{0};
  std::atomic<uint64_t> cycles_finished{0};
  std::atomic<bool> vanished{false};
};
