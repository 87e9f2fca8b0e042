#pragma once
// The device catalogue: every capture input a slot can record from, listed once at start-up,
// and the sharing of one running device between any number of slots. The device kinds are
// the engine's recording devices ("WDM", ALSA), the channel pairs of its ASIO cards (JACK
// servers) and its WASAPI endpoints (PulseAudio sources).
//
// Threads: enumeration, FindDevice, DeviceList and every operation that changes a device run
// on the main thread. PushData runs on the device's capture thread (one at a time per device)
// and never waits on the main thread: it walks an immutable snapshot of the client list that
// AddClient and RemoveClient replace whole.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/Engine.h"
#include "audio/bass.h"

// Any catalogue entry: a device a slot can name, or an ASIO card.
class TDeviceInfo {
 public:
  TDeviceInfo(int _index, std::string _name);
  virtual ~TDeviceInfo() = default;
  TDeviceInfo(const TDeviceInfo &) = delete;
  TDeviceInfo &operator=(const TDeviceInfo &) = delete;

  // The engine's number of the device (recording device, ASIO card, WASAPI endpoint; for an
  // ASIO pair, the pair's number on its card).
  int Index;
  // The display name.
  std::string Name;

  // True when ShowControlPanel opens something (ASIO pairs only).
  virtual bool HasControlPanel();
  // Opens the driver's control panel; does nothing for most kinds. Throws std::runtime_error
  // ("ASIOInit: %s") when the card's driver cannot be initialised.
  virtual void ShowControlPanel();
};

// A device that slots record from: runs while it has clients, and hands every buffer it
// captures to each client's push stream.
class TDeviceInfoWithClients : public TDeviceInfo {
 public:
  TDeviceInfoWithClients(int _index, std::string _name);
  // Frees the client lists; neither stops the device nor frees the streams.
  ~TDeviceInfoWithClients() override;

  // The running recording channel of a WDM device, otherwise 0.
  HRECORD Handle = 0;

  // The attached clients' push streams in the order they attached. Main thread only.
  const std::vector<HSTREAM> &Clients() const noexcept { return clients; }

  // Starts capture at `rate` Hz; sets `use16bit` to the sample format the device really
  // delivers. Throws std::runtime_error with the kind's start message.
  virtual void Start(int rate, bool &use16bit, bool asio_workaround) = 0;
  // Stops capture and releases what Start took.
  virtual void Stop() noexcept = 0;
  // The rate in Hz of the data the running device delivers.
  virtual int GetSampleRate() = 0;
  // What the running device has delivered and lost since it started (its backend's counts,
  // at GetSampleRate); all zero while it is stopped. Main thread.
  virtual CaptureCounts Counts() noexcept { return {}; }

  // Attaches a client: starts the device when it has none yet (with the client's rate and
  // format), then creates the client's push stream in the format and at the rate the device
  // delivers. Returns the stream, which the caller frees after RemoveClient; returns 0 when
  // the stream cannot be created (BASS_ErrorGetCode tells why), leaving the device as it was.
  // Throws std::runtime_error with the start message when the device cannot start.
  HSTREAM AddClient(int rate, bool use16bit, bool asio_workaround);
  // Detaches a client; stops the device after its last one. Unknown handles are ignored.
  // Once it returns, no capture callback writes into that stream any more.
  void RemoveClient(HSTREAM stream) noexcept;
  // Hands one captured buffer, unchanged, to every client. Capture thread only; never
  // allocates, locks or waits.
  void PushData(const void *buffer, DWORD length) noexcept;

 private:
  // Publishes `clients` as the snapshot that PushData walks; waits (bounded) until no
  // PushData still walks the snapshot it replaces.
  void PublishClients() noexcept;
  // The snapshot buffer not published, once no PushData walks it any more; null without memory.
  std::vector<HSTREAM> *Spare() noexcept;
  // Makes room for `count` clients in the spare buffer. Throws std::bad_alloc.
  void ReserveSpare(size_t count);
  // Waits, bounded, until `count` PushData calls have finished; false when they have not.
  bool WaitForPushes(uint64_t count) noexcept;

  std::vector<HSTREAM> clients;
  bool delivers_16bit = false;  // the format of the running device, set by the start
  // Two snapshot buffers used in turn; the one not published is rewritten only once no
  // PushData can still be walking it.
  std::unique_ptr<std::vector<HSTREAM>> snapshots[2];
  int published_index = -1;
  uint64_t spare_released_at = 0;  // PushData count that must finish before the spare is reused
  std::atomic<const std::vector<HSTREAM> *> published{nullptr};
  std::atomic<uint64_t> pushes_started{0};
  std::atomic<uint64_t> pushes_finished{0};
};

// A recording device of the engine (an ALSA capture PCM).
class TWDMDeviceInfo : public TDeviceInfoWithClients {
 public:
  using TDeviceInfoWithClients::TDeviceInfoWithClients;
  // The rate in Hz of the start in force.
  int Rate = 0;
  void Start(int rate, bool &use16bit, bool asio_workaround) override;
  void Stop() noexcept override;
  int GetSampleRate() override;
  CaptureCounts Counts() noexcept override;
  static BOOL RecordProc(HRECORD handle, const void *buffer, DWORD length, void *user);
};

class TASIODeviceInfo;

// One input channel pair (channels 2*Index and 2*Index+1) of an ASIO card.
class TASIOSubDeviceInfo : public TDeviceInfoWithClients {
 public:
  TASIOSubDeviceInfo(TASIODeviceInfo &_card, int _index, std::string _name);
  // The card the pair belongs to (not owned).
  TASIODeviceInfo &Card;
  bool HasControlPanel() override;
  void ShowControlPanel() override;
  void Start(int rate, bool &use16bit, bool asio_workaround) override;
  void Stop() noexcept override;
  int GetSampleRate() override;
  CaptureCounts Counts() noexcept override;
};

// A WASAPI capture endpoint of the engine (a PulseAudio source).
class TWASAPIDeviceInfo : public TDeviceInfoWithClients {
 public:
  using TDeviceInfoWithClients::TDeviceInfoWithClients;
  void Start(int rate, bool &use16bit, bool asio_workaround) override;
  void Stop() noexcept override;
  int GetSampleRate() override;
  CaptureCounts Counts() noexcept override;
  static DWORD WasapiProc(void *buffer, DWORD length, void *user);
};

// An ASIO card (a JACK server): owns its pairs and runs them together; its driver is
// initialised exactly while ActiveCount is above 0.
class TASIODeviceInfo : public TDeviceInfo {
 public:
  using TDeviceInfo::TDeviceInfo;
  // The card's pairs in pair order (owned).
  std::vector<std::unique_ptr<TASIOSubDeviceInfo>> SubDevices;
  // The number of the card's pairs that are started.
  int ActiveCount = 0;
  void ShowControlPanel() override;
  // Starts one pair, initialising the card when it is idle and restarting it otherwise.
  // Throws std::runtime_error ("ASIOInit: %s") when the driver cannot be initialised.
  void StartSubDevice(TASIOSubDeviceInfo &pair, int rate, bool use16bit, bool asio_workaround);
  // Stops one pair; restarts the card for the others or releases it after the last.
  void StopSubDevice(TASIOSubDeviceInfo &pair) noexcept;
  static DWORD AsioInputProc(BOOL input, DWORD channel, void *buffer, DWORD length, void *user);
  static DWORD AsioSilenceProc(BOOL input, DWORD channel, void *buffer, DWORD length, void *user);
};

// ---- the catalogue (main thread)

// Builds the catalogue once at start-up: the WDM devices, then each ASIO card's pairs, then
// the WASAPI endpoints. A kind whose server is not running contributes nothing. Never throws
// for a missing or failing device; calling it again rebuilds the catalogue (after FreeDevices).
void EnumerateDevices();
// Frees the catalogue (DeviceList, then WDM devices, ASIO cards, WASAPI devices). The slots
// must have detached first; freeing does not stop a device.
void FreeDevices() noexcept;

// One entry of DeviceList: the key a slot stores in its "Device" setting and the device.
struct DeviceListEntry {
  std::string key;
  TDeviceInfoWithClients *device;  // owned by one of the kind lists
};
// The devices slots can name, in catalogue order; a position here is a position in the
// settings dialog's device box.
const std::vector<DeviceListEntry> &DeviceList() noexcept;

// The device of the first entry whose key equals `key`, letters compared without regard to
// case; null when none does.
TDeviceInfoWithClients *FindDevice(const std::string &key);

// The kind lists that own the devices; ASIODevices holds the cards, each owning its pairs.
const std::vector<std::unique_ptr<TWDMDeviceInfo>> &WDMDevices() noexcept;
const std::vector<std::unique_ptr<TASIODeviceInfo>> &ASIODevices() noexcept;
const std::vector<std::unique_ptr<TWASAPIDeviceInfo>> &WASAPIDevices() noexcept;
