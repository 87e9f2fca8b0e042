#include "app/SlotAlarms.h"

#include <cstdio>

namespace {

int Seconds(uint64_t ms) noexcept { return static_cast<int>(ms / 1000); }

std::string Format(const char *pattern, int seconds, const std::string &text = "") {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, pattern, seconds);
  return buffer + text;
}

// "Silence", "Input", ... for the line that ends an alarm because the slot stopped.
std::string Title(SlotAlarm alarm) {
  std::string key = SlotAlarmKey(alarm);
  key[0] = static_cast<char>(key[0] - 'a' + 'A');
  return key;
}

std::string GiB(int64_t bytes) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return buffer;
}

}  // namespace

std::vector<AlarmEvent> SlotAlarms::Update(size_t index, const SlotSnapshot &s, const SpaceCheck &space,
                                           uint64_t now) {
  Watch &w = watches.at(index);
  std::vector<AlarmEvent> events;
  const bool should_record = s.source != TSlotSource::None && s.enabled;
  const uint64_t alarm_ms = s.silence_alarm > 0 ? static_cast<uint64_t>(s.silence_alarm) * 1000 : 0;
  auto on = [&](SlotAlarm a) { return (w.active & SlotAlarmBit(a)) != 0; };
  auto begin = [&](SlotAlarm a, int seconds, std::string text) {
    w.active |= SlotAlarmBit(a);
    events.push_back({a, true, seconds, std::move(text)});
  };
  auto end = [&](SlotAlarm a, int seconds, std::string text) {
    w.active &= ~SlotAlarmBit(a);
    events.push_back({a, false, seconds, std::move(text)});
  };
  auto stopped = [&](SlotAlarm a, uint64_t since) {
    int seconds = Seconds(now > since ? now - since : 0);
    end(a, seconds, Title(a) + Format(" alarm ended after %d seconds: the slot was stopped", seconds));
  };

  // Silence: measured only while the input is there; a lost input is the input alarm's.
  if (on(SlotAlarm::Silence)) {
    if (s.last_sound_tick != w.silence_from) {
      int seconds = Seconds(s.last_sound_tick - w.silence_from);
      end(SlotAlarm::Silence, seconds, Format("Sound again after %d seconds", seconds));
    } else if (!should_record || !s.silence_detection || alarm_ms == 0) {
      stopped(SlotAlarm::Silence, w.silence_from);
    }
  } else if (should_record && s.input_present && s.silence_detection && alarm_ms > 0 &&
             s.silence_ms >= alarm_ms) {
    w.silence_from = s.last_sound_tick;
    int seconds = Seconds(s.silence_ms);
    begin(SlotAlarm::Silence, seconds, Format("Silence for %d seconds", seconds));
  }

  // Input: no device, or a stream that is not connected, for as long as the silence alarm waits.
  const bool lost = should_record && !s.input_present;
  if (lost && !w.input_lost) w.input_lost_since = now;
  w.input_lost = lost;
  if (on(SlotAlarm::Input)) {
    if (!should_record) {
      stopped(SlotAlarm::Input, w.input_lost_since);
    } else if (!lost) {
      // input_lost_since still holds the start of the loss that just ended.
      int seconds = Seconds(now - w.input_lost_since);
      end(SlotAlarm::Input, seconds, Format("Input back after %d seconds", seconds));
    }
  } else if (lost && alarm_ms > 0 && now - w.input_lost_since >= alarm_ms) {
    int seconds = Seconds(now - w.input_lost_since);
    begin(SlotAlarm::Input, seconds, Format("Input lost for %d seconds: ", seconds, s.input_text));
  }

  // Encoder: a slot that may record and writes no file.
  const bool failed = s.may_record && !s.recording;
  if (on(SlotAlarm::Encoder)) {
    if (!should_record) {
      stopped(SlotAlarm::Encoder, w.encoder_since);
    } else if (!failed) {
      int seconds = Seconds(now - w.encoder_since);
      end(SlotAlarm::Encoder, seconds, Format("Encoder running again after %d seconds", seconds));
    }
  } else if (failed) {
    w.encoder_since = now;
    // Without a reason no encoder was tried (a NoAutoRotate slot waits for its start).
    begin(SlotAlarm::Encoder, 0,
          s.encoder_error.empty() ? std::string("No file is being written")
                                  : "Encoder failed: " + s.encoder_error);
  }

  // Cleanup: judged only when the free space was measured (after a cleanup, or while on).
  if (space.checked) {
    if (on(SlotAlarm::Cleanup) && !space.short_of_space) {
      int seconds = Seconds(now - w.cleanup_since);
      end(SlotAlarm::Cleanup, seconds, Format("Enough free space again after %d seconds", seconds));
    } else if (!on(SlotAlarm::Cleanup) && space.short_of_space) {
      w.cleanup_since = now;
      begin(SlotAlarm::Cleanup, 0,
            "Cleanup cannot make room: " + GiB(space.free_bytes) + " free, " +
                std::to_string(space.cleanup_space_gib) + " GiB wanted");
    }
  }
  return events;
}
