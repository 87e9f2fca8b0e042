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

bool TDeviceInfoWithClients::WaitForPushes(uint64_t count) noexcept {
  auto deadline = std::chrono::steady_clock::now() + SNAPSHOT_RELEASE_TIMEOUT;
  while (pushes_finished.load(std::memory_order_acquire) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<HSTREAM> *TDeviceInfoWithClients::Spare() noexcept {
  int spare = published_index < 0 ? 0 : 1 - published_index;
  if (snapshots[spare] && !WaitForPushes(spare_released_at)) {
    // A capture thread stalled inside the spare: leave that buffer to it for good.
    (void)snapshots[spare].release();
  }
  if (!snapshots[spare]) {
    snapshots[spare].reset(new (std::nothrow) std::vector<HSTREAM>);
    spare_released_at = 0;
  }
  return snapshots[spare].get();
}

void TDeviceInfoWithClients::ReserveSpare(size_t count) {
  std::vector<HSTREAM> *spare = Spare();
  if (!spare) throw std::bad_alloc();
  // Only the spare grows: the published snapshot may be walked right now.
  spare->reserve(count);
  clients.reserve(count);
}

void TDeviceInfoWithClients::PublishClients() noexcept {
  std::vector<HSTREAM> *spare = Spare();
  if (spare && spare->capacity() < clients.size()) {
    try {
      spare->reserve(clients.size());
    } catch (...) {
      spare = nullptr;
    }
  }
  if (!spare) {
    // Out of memory: the clients get nothing until the next change.
    published.store(nullptr, std::memory_order_seq_cst);
    published_index = -1;
    spare_released_at = pushes_started.load(std::memory_order_seq_cst);
    WaitForPushes(spare_released_at);
    return;
  }
  // Within the reserved capacity: no allocation.
  spare->assign(clients.begin(), clients.end());
  published.store(spare, std::memory_order_seq_cst);
  published_index = snapshots[0].get() == spare ? 0 : 1;
  // A PushData that started before the swap may still walk the old snapshot; wait for it, so
  // that a removed client gets nothing more once RemoveClient returns.
  spare_released_at = pushes_started.load(std::memory_order_seq_cst);
  WaitForPushes(spare_released_at);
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
    ReserveSpare(clients.size() + 1);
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
