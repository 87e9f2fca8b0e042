// Sharing one running device between its clients: AddClient, RemoveClient and PushData.

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "audio/Engine.h"
#include "audio/devices/DeviceCatalogue.h"

namespace {

// A PushData call takes microseconds; this only bounds a capture thread descheduled for long.
constexpr auto SNAPSHOT_RELEASE_TIMEOUT = std::chrono::milliseconds(2000);

}  // namespace

TDeviceInfo::TDeviceInfo(int _index, std::string _name) : Index(_index), Name(std::move(_name)) {}

bool TDeviceInfo::HasControlPanel() { return false; }

void TDeviceInfo::ShowControlPanel() {}

TDeviceInfoWithClients::TDeviceInfoWithClients(int _index, std::string _name)
    : TDeviceInfo(_index, std::move(_name)) {}

TDeviceInfoWithClients::~TDeviceInfoWithClients() {
  // The device is stopped (no clients) or its capture thread has ended with the engine;
  // no PushData can hold a snapshot now.
  published.store(nullptr);
}

void TDeviceInfoWithClients::ReserveSnapshots(size_t count) {
  for (auto &snapshot : snapshots) {
    if (!snapshot) snapshot = std::make_unique<std::vector<HSTREAM>>();
    snapshot->reserve(count);
  }
  clients.reserve(count);
}

void TDeviceInfoWithClients::PublishClients() noexcept {
  auto released = [this](uint64_t count) {
    auto deadline = std::chrono::steady_clock::now() + SNAPSHOT_RELEASE_TIMEOUT;
    while (pushes_finished.load(std::memory_order_acquire) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  int spare = published_index < 0 ? 0 : 1 - published_index;
  if (!released(spare_released_at)) {
    // A capture thread stalled inside the spare: leave it to that thread for good and take a
    // fresh buffer. Without memory for one, the clients get nothing until the next change.
    (void)snapshots[spare].release();
    snapshots[spare].reset(new (std::nothrow) std::vector<HSTREAM>);
    if (snapshots[spare]) {
      try {
        snapshots[spare]->reserve(clients.size());
      } catch (...) {
        snapshots[spare].reset();
      }
    }
    if (!snapshots[spare]) {
      published.store(nullptr, std::memory_order_seq_cst);
      published_index = -1;
      return;
    }
  }
  // Within the reserved capacity: no allocation.
  snapshots[spare]->assign(clients.begin(), clients.end());
  published.store(snapshots[spare].get(), std::memory_order_seq_cst);
  published_index = spare;
  // A PushData that started before the swap may still walk the old snapshot; wait for it, so
  // that a removed client gets nothing more once RemoveClient returns.
  spare_released_at = pushes_started.load(std::memory_order_seq_cst);
  released(spare_released_at);
}

HSTREAM TDeviceInfoWithClients::AddClient(int rate, bool use16bit, bool asio_workaround) {
  bool f = use16bit;
  bool started_here = false;
  if (clients.empty()) {
    Start(rate, f, asio_workaround);
    started_here = true;
    delivers_16bit = f;
  } else {
    // A client joining a running device takes the format the device delivers.
    f = delivers_16bit;
  }
  auto undo = [&](int code) -> HSTREAM {
    if (started_here) Stop();
    SetError(code);
    return 0;
  };
  try {
    ReserveSnapshots(clients.size() + 1);
  } catch (const std::bad_alloc &) {
    return undo(BASS_ERROR_MEM);
  }
  DWORD flags = BASS_STREAM_DECODE | (f ? 0 : BASS_SAMPLE_FLOAT);
  HSTREAM stream = BASS_StreamCreate(static_cast<DWORD>(GetSampleRate()), 2, flags, STREAMPROC_PUSH, nullptr);
  if (stream == 0) return undo(BASS_ErrorGetCode());
  clients.push_back(stream);  // within the reserved capacity
  PublishClients();
  SetError(BASS_OK);
  return stream;
}

void TDeviceInfoWithClients::RemoveClient(HSTREAM stream) noexcept {
  auto it = std::find(clients.begin(), clients.end(), stream);
  if (it == clients.end()) return;
  clients.erase(it);
  PublishClients();
  if (clients.empty()) Stop();
}

void TDeviceInfoWithClients::PushData(const void *buffer, DWORD length) noexcept {
  pushes_started.fetch_add(1, std::memory_order_seq_cst);
  if (const std::vector<HSTREAM> *list = published.load(std::memory_order_seq_cst))
    for (HSTREAM stream : *list) BASS_StreamPutData(stream, buffer, length);
  pushes_finished.fetch_add(1, std::memory_order_release);
}
