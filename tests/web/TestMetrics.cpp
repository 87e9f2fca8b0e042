// /metrics: the Prometheus text format as Debian's promtool parses and lints it, with the
// awkward names and numbers a recorder meets.
#include <gtest/gtest.h>

#include "Promtool.h"
#include "web/Metrics.h"

namespace {

std::vector<MetricsSlot> Slots() {
  MetricsSlot studio;
  studio.id = 0;
  studio.status.Name = "Studio \"A\" \\ 1\nsecond line";
  studio.status.Recording = true;
  studio.status.State = SlotState::Silent;
  studio.status.PeakLeft = 0.5f;
  studio.status.PeakRight = std::numeric_limits<float>::infinity();
  studio.status.SilenceDetection = true;
  studio.status.LastSoundTick = 1'000;
  studio.status.Alarms = SlotAlarmBit(SlotAlarm::Silence) | SlotAlarmBit(SlotAlarm::Cleanup);
  studio.status.EncodedBytes = 123'456'789'012;
  studio.status.FilesStarted = 3;
  studio.status.EncoderRestarts = 1;
  studio.free_bytes = int64_t{5} << 40;
  MetricsSlot latin;
  latin.id = 11;
  latin.status.Name = "Caf\xE9 \x80";  // Latin-1 and Windows-1252 bytes, not UTF-8
  latin.status.State = SlotState::Disabled;
  latin.status.PeakLeft = std::numeric_limits<float>::quiet_NaN();
  return {studio, latin};
}

TEST(Metrics, PromtoolFindsNothingWrong) {
  std::string text = MetricsText(Slots(), "1.2.3.4", 61'999);
  EXPECT_EQ(PromtoolProblems(text), "") << text;
  // Families without a sample (no slot at all) are still well formed.
  EXPECT_EQ(PromtoolProblems(MetricsText({}, "", 0)), "");
}

TEST(Metrics, Samples) {
  std::string text = MetricsText(Slots(), "1.2.3.4", 61'999);
  const std::string studio = "slot=\"0\",name=\"Studio \\\"A\\\" \\\\ 1\\nsecond line\"";
  const std::string latin = "slot=\"11\",name=\"Caf\xC3\xA9 \xE2\x82\xAC\"";
  for (const std::string &line : {
           std::string("tessaret_build_info{version=\"1.2.3.4\"} 1"),
           "tessaret_slot_recording{" + studio + "} 1",
           "tessaret_slot_recording{" + latin + "} 0",
           "tessaret_slot_state{" + studio + ",state=\"silent\"} 1",
           "tessaret_slot_state{" + studio + ",state=\"recording\"} 0",
           "tessaret_slot_state{" + latin + ",state=\"disabled\"} 1",
           "tessaret_slot_peak_ratio{" + studio + ",channel=\"left\"} 0.5",
           "tessaret_slot_peak_ratio{" + studio + ",channel=\"right\"} +Inf",
           "tessaret_slot_peak_ratio{" + latin + ",channel=\"left\"} NaN",
           "tessaret_slot_silence_seconds{" + studio + "} 60",
           "tessaret_slot_encoded_bytes_total{" + studio + "} 123456789012",
           "tessaret_slot_files_started_total{" + studio + "} 3",
           "tessaret_slot_encoder_restarts_total{" + studio + "} 1",
           "tessaret_slot_stream_reconnects_total{" + latin + "} 0",
           "tessaret_slot_frames_lost_total{" + studio + "} 0",
           "tessaret_slot_alarm{" + studio + ",alarm=\"silence\"} 1",
           "tessaret_slot_alarm{" + studio + ",alarm=\"input\"} 0",
           "tessaret_slot_alarm{" + studio + ",alarm=\"cleanup\"} 1",
           "tessaret_slot_folder_free_bytes{" + studio + "} 5497558138880",
       })
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  // Silence only where detection is on, free space only where it is known.
  EXPECT_EQ(text.find("tessaret_slot_silence_seconds{" + latin), std::string::npos);
  EXPECT_EQ(text.find("tessaret_slot_folder_free_bytes{" + latin), std::string::npos);
}

TEST(Metrics, PromtoolCatchesWhatIsWrong) {
  // The checker itself: a counter without _total and a broken sample line are reported.
  EXPECT_NE(PromtoolProblems("# HELP a_things A.\n# TYPE a_things counter\na_things 1\n"), "");
  EXPECT_NE(PromtoolProblems("a_thing{slot=\"0} 1\n"), "");
}

}  // namespace
