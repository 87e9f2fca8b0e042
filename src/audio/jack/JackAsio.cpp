// BASS_ASIO_*: every running JACK server is a card (JackCard.h says which and in what order). Its
// input channels are the server's physical capture ports; output channel 0 is a port of the
// recorder's own that plays what its callback writes (the silence of the ASIO workaround). The card
// cannot change JACK's rate: BASS_ASIO_SetRate accepts only the rate the server runs at. The
// current card is chosen per thread (slots opening their inputs on different threads never act on
// each other's card), and channels are enabled, formatted and joined only while the card is
// stopped. Unlike a sound card's driver, a stopped card goes on delivering to the channels it ran
// until the next start or its release, so that the restart of the card for another pair leaves no
// gap in the pairs already recording.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "audio/Engine.h"
#include "audio/jack/JackCard.h"

extern char **environ;

namespace {

constexpr const char *CONTROL_PANEL = "qjackctl";

// A channel's BASS callback. Never changed once made and kept until its card closes: the
// card's running plan may still call it after the channel was enabled anew or disabled.
struct ChannelCall {
  ASIOPROC *proc = nullptr;
  void *user = nullptr;
};

struct AsioCard {
  // Every callback given since the card opened; declared first so that the card, whose
  // callback calls them, goes first.
  std::vector<std::unique_ptr<ChannelCall>> calls;
  std::unique_ptr<JackCard> card;
  size_t inputs = 0;
  size_t outputs = 0;
};

std::mutex cards_mutex;  // guards what follows; main-thread calls only
std::vector<std::string> servers;
bool listed = false;
std::map<DWORD, std::unique_ptr<AsioCard>> open_cards;
std::set<std::string> names;  // texts handed out in BASS_ASIO_DEVICEINFO; kept for good
thread_local int current_card = -1;

const char *Keep(const std::string &text) { return names.insert(text).first->c_str(); }

std::string CardName(const std::string &server) { return "JACK " + server; }

void CopyName(char (&dst)[32], const std::string &text) {
  std::strncpy(dst, text.c_str(), sizeof(dst) - 1);
  dst[sizeof(dst) - 1] = '\0';
}

AsioCard *Current() {
  auto it = open_cards.find(static_cast<DWORD>(current_card));
  return current_card < 0 || it == open_cards.end() ? nullptr : it->second.get();
}

uint32_t CallChannel(bool input, uint32_t channel, void *buffer, uint32_t length, void *call) noexcept {
  auto *c = static_cast<ChannelCall *>(call);
  return c->proc(input ? TRUE : FALSE, channel, buffer, length, c->user);
}

// The full path of a program found on PATH; empty when there is none.
std::string FindProgram(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

BOOL BASS_ASIO_GetDeviceInfo(DWORD device, BASS_ASIO_DEVICEINFO *info) {
  try {
    std::lock_guard guard{cards_mutex};
    // Asking for the first card starts a new enumeration; the others read its result.
    if (device == 0 || !listed) {
      servers = ListJackServers();
      listed = true;
    }
    if (device >= servers.size()) return Fail(BASS_ERROR_DEVICE);
    if (info) {
      info->name = Keep(CardName(servers[device]));
      info->driver = Keep(servers[device]);
    }
    return Succeed(TRUE);
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_ASIO_Init(int device) {
  try {
    std::lock_guard guard{cards_mutex};
    if (device == -1) device = 0;
    if (device < 0 || static_cast<size_t>(device) >= servers.size()) return Fail(BASS_ERROR_DEVICE);
    DWORD number = static_cast<DWORD>(device);
    if (open_cards.count(number)) return Fail(BASS_ERROR_ALREADY);
    auto opened = std::make_unique<AsioCard>();
    try {
      opened->card = std::make_unique<JackCard>(servers[number]);
    } catch (const JackError &) {
      return Fail(BASS_ERROR_DRIVER);
    }
    opened->inputs = opened->card->InputNames().size();
    opened->outputs = opened->card->OutputCount();
    open_cards[number] = std::move(opened);
    current_card = device;
    return Succeed(TRUE);
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_ASIO_GetInfo(BASS_ASIO_INFO *info) {
  std::lock_guard guard{cards_mutex};
  AsioCard *card = Current();
  if (!card) return Fail(BASS_ERROR_INIT);
  if (!info) return Fail(BASS_ERROR_ILLPARAM);
  *info = {};
  CopyName(info->name, CardName(card->card->Server()));
  info->inputs = static_cast<DWORD>(card->inputs);
  info->outputs = static_cast<DWORD>(card->outputs);
  info->bufmin = info->bufmax = info->bufpref = card->card->BufferFrames();
  info->bufgran = 0;
  return Succeed(TRUE);
}

BOOL BASS_ASIO_ChannelGetInfo(BOOL input, DWORD channel, BASS_ASIO_CHANNELINFO *info) {
  std::lock_guard guard{cards_mutex};
  AsioCard *card = Current();
  if (!card) return Fail(BASS_ERROR_INIT);
  if (channel >= (input ? card->inputs : card->outputs)) return Fail(BASS_ERROR_ILLPARAM);
  if (info) {
    *info = {};
    info->format = BASS_ASIO_FORMAT_FLOAT;
    CopyName(info->name, input ? card->card->InputNames()[channel] : "out_" + std::to_string(channel + 1));
  }
  return Succeed(TRUE);
}

BOOL BASS_ASIO_SetDevice(DWORD device) {
  std::lock_guard guard{cards_mutex};
  if (device >= servers.size()) return Fail(BASS_ERROR_DEVICE);
  if (!open_cards.count(device)) return Fail(BASS_ERROR_INIT);
  current_card = static_cast<int>(device);
  return Succeed(TRUE);
}

BOOL BASS_ASIO_SetRate(double rate) {
  std::lock_guard guard{cards_mutex};
  AsioCard *card = Current();
  if (!card) return Fail(BASS_ERROR_INIT);
  // JACK's rate belongs to the server; the card keeps it.
  if (rate != static_cast<double>(card->card->Rate())) return Fail(BASS_ERROR_FORMAT);
  return Succeed(TRUE);
}

double BASS_ASIO_GetRate() {
  std::lock_guard guard{cards_mutex};
  AsioCard *card = Current();
  if (!card) {
    SetError(BASS_ERROR_INIT);
    return -1;
  }
  return Succeed(static_cast<double>(card->card->Rate()));
}

BOOL BASS_ASIO_ChannelEnable(BOOL input, DWORD channel, ASIOPROC *proc, void *user) {
  std::lock_guard guard{cards_mutex};
  AsioCard *card = Current();
  if (!card) return Fail(BASS_ERROR_INIT);
  if (card->card->Running()) return Fail(BASS_ERROR_START);
  if (channel >= (input ? card->inputs : card->outputs)) return Fail(BASS_ERROR_ILLPARAM);
  ChannelCall *call = nullptr;
  if (proc) {
    try {
      card->calls.push_back(std::make_unique<ChannelCall>(ChannelCall{proc, user}));
    } catch (...) {
      return FailWithCurrentException();
    }
    call = card->calls.back().get();
  }
  card->card->EnableChannel(input != FALSE, channel, call ? CallChannel : nullptr, call);
  return Succeed(TRUE);
}

BOOL BASS_ASIO_ChannelSetFormat(BOOL input, DWORD channel, DWORD format) {
  std::lock_guard guard{cards_mutex};
  AsioCard *card = Current();
  if (!card) return Fail(BASS_ERROR_INIT);
  if (card->card->Running()) return Fail(BASS_ERROR_START);
  if (channel >= (input ? card->inputs : card->outputs)) return Fail(BASS_ERROR_ILLPARAM);
  if (format != BASS_ASIO_FORMAT_16BIT && format != BASS_ASIO_FORMAT_FLOAT) return Fail(BASS_ERROR_FORMAT);
  // Outputs always take float samples.
  if (!input) return format == BASS_ASIO_FORMAT_FLOAT ? Succeed(TRUE) : Fail(BASS_ERROR_FORMAT);
  card->card->SetInputFormat(channel, format == BASS_ASIO_FORMAT_FLOAT);
  return Succeed(TRUE);
}

BOOL BASS_ASIO_ChannelJoin(BOOL input, DWORD channel, int channel2) {
  std::lock_guard guard{cards_mutex};
  AsioCard *card = Current();
  if (!card) return Fail(BASS_ERROR_INIT);
  if (card->card->Running()) return Fail(BASS_ERROR_START);
  if (!input) return Fail(BASS_ERROR_NOTAVAIL);  // outputs are never joined here
  if (!card->card->JoinInput(channel, channel2)) return Fail(BASS_ERROR_ILLPARAM);
  return Succeed(TRUE);
}

BOOL BASS_ASIO_Start(DWORD) {
  std::lock_guard guard{cards_mutex};
  AsioCard *card = Current();
  if (!card) return Fail(BASS_ERROR_INIT);
  if (card->card->Running()) return Fail(BASS_ERROR_ALREADY);
  try {
    card->card->Start();
  } catch (const JackError &) {
    return Fail(BASS_ERROR_DRIVER);
  } catch (...) {
    return FailWithCurrentException();
  }
  return Succeed(TRUE);
}

BOOL BASS_ASIO_Stop() {
  std::lock_guard guard{cards_mutex};
  AsioCard *card = Current();
  if (!card) return Fail(BASS_ERROR_INIT);
  if (!card->card->Running()) return Fail(BASS_ERROR_START);
  card->card->Stop();
  return Succeed(TRUE);
}

CaptureCounts AsioCaptureCounts(DWORD card, DWORD channel) noexcept {
  std::lock_guard guard{cards_mutex};
  auto it = open_cards.find(card);
  if (it == open_cards.end()) return {};
  JackCard::InputCounts counts = it->second->card->Counts(channel);
  return {counts.delivered, counts.lost, counts.clock, it->second->card->Vanished()};
}

BOOL BASS_ASIO_ControlPanel() {
  std::lock_guard guard{cards_mutex};
  if (!Current()) return Fail(BASS_ERROR_INIT);
  std::string program = FindProgram(CONTROL_PANEL);
  if (program.empty()) return Fail(BASS_ERROR_NOTAVAIL);
  // Started in a grandchild that init adopts, so it never stays behind as a zombie and the
  // program never waits for the panel to close.
  pid_t child = fork();
  if (child < 0) return Fail(BASS_ERROR_UNKNOWN);
  if (child == 0) {
    setsid();
    if (fork() == 0) {
      char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
      execve(program.c_str(), argv, environ);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return Succeed(TRUE);
}

BOOL BASS_ASIO_Free() {
  std::unique_ptr<AsioCard> closing;
  {
    std::lock_guard guard{cards_mutex};
    auto it = open_cards.find(static_cast<DWORD>(current_card));
    if (current_card < 0 || it == open_cards.end()) return Fail(BASS_ERROR_INIT);
    closing = std::move(it->second);
    open_cards.erase(it);
  }
  // Closing the client ends its process callback before the channel calls go.
  closing->card.reset();
  return Succeed(TRUE);
}
