// The window on a real X server (Xvfb) with real inputs: a private PulseAudio server with a
// tone and a clocked sine source, and an Icecast stream with titles. Screenshots of the slot
// list in every state, checked for the colours that matter and kept for a person to look at;
// the tray with a real tray host (trayer) and a real click; and a new user setting up slots
// from nothing through the dialog, recording at once without a restart.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtTest/QTest>
#include <cstdio>
#include <filesystem>

#include "AlsaTestConfig.h"
#include "IcecastServer.h"
#include "ModalAnswer.h"
#include "PulseServer.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "ToneBreaks.h"
#include "XDisplay.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/MsClock.h"
#include "slots/TSlotInfo.h"
#include "ui/LoggerTrayIcon.h"
#include "ui/SlotListView.h"
#include "ui/TConfigureSlotForm.h"
#include "ui/TLoggerMainForm.h"

namespace {

XDisplay *display = nullptr;
PulseServer *pulse = nullptr;
IcecastServer *icecast = nullptr;
constexpr const char *SINE_SOURCE = "tessaret_sine_stereo";
// The clocked sine as a sound card: ALSA's pulse plugin reading it (AlsaTestConfig).
constexpr const char *SINE_DEVICE = "WDM: Tessaret Pulse";

// Where the screenshots go for a person to look at.
std::string ShotPath(const std::string &name) {
  const char *binary = std::getenv("TESSARET_BINARY_DIR");
  std::string folder = std::string(binary ? binary : ".") + "/tests/ui/screenshots";
  std::filesystem::create_directories(folder);
  return folder + "/" + name;
}

// Read through the program's own X connection, so that what it painted before is on it.
QImage Screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

// Whether a part of the screen shows more than one colour (something is drawn there).
bool Drawn(const QImage &image) {
  for (int y = 0; y < image.height(); y++)
    for (int x = 0; x < image.width(); x++)
      if (image.pixel(x, y) != image.pixel(0, 0)) return true;
  return false;
}

bool IsRed(QRgb c) { return qRed(c) >= 200 && qGreen(c) <= 80 && qBlue(c) <= 80; }

// Pixels of pure-looking red text in a rectangle.
int RedPixels(const QImage &image, const QRect &r) {
  int count = 0;
  for (int y = r.top(); y <= r.bottom(); y++)
    for (int x = r.left(); x <= r.right(); x++)
      if (IsRed(image.pixel(x, y))) count++;
  return count;
}

std::string Rgb(QRgb c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", qRed(c), qGreen(c), qBlue(c));
  return text;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *home = std::getenv("HOME");
    saved_home = home ? home : "";
    setenv("HOME", dir.Path().c_str(), 1);
    std::filesystem::create_directories(dir / "data");
  }
  void TearDown() override {
    form.reset();
    setenv("HOME", saved_home.c_str(), 1);
  }
  TLoggerMainForm &Create(const std::string &ini) {
    WriteFileText(dir / "data/Tessaret.ini", "[General]\nCloseConfirmation=off\n" + ini);
    form = std::make_unique<TLoggerMainForm>(dir / "data/", false);
    form->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    return *form;
  }
  std::string Folder(int slot) const { return dir / ("rec" + std::to_string(slot)); }

  TempDir dir;
  std::string saved_home;
  std::unique_ptr<TLoggerMainForm> form;
};

TEST_F(Desktop, EveryStateOfASlotShowsInItsRow) {
  const std::string tone = "WASAPI:" + pulse->MonitorSource();
  const std::string url = icecast->Url("/live.mp3");
  icecast->SetTitle("/live.mp3", "");
  TLoggerMainForm &f = Create(
      "SlotCount=7\n"
      "[Slot0]\nName=Recording\nSource=Soundcard\nDevice=" +
      tone + "\nNominalLevel=-12\nFolder=" + Folder(0) +
      "\n"
      "[Slot1]\nName=Stopped\nSource=Soundcard\nDevice=" +
      tone + "\nEnabled=off\nFolder=" + Folder(1) +
      "\n"
      "[Slot2]\nName=Input error\nSource=Soundcard\nDevice=WDM:999\nFolder=" +
      Folder(2) +
      "\n"
      "[Slot3]\nName=Encoder error\nSource=Soundcard\nDevice=" +
      tone + "\nEncoderFilename=" + dir / "no-encoder" + "\nFolder=" + Folder(3) +
      "\n"
      "[Slot4]\nName=Disabled\nFolder=" +
      Folder(4) +
      "\n"
      "[Slot5]\nName=Stream\nSource=Stream\nStreamURL=" +
      url + "\nFolder=" + Folder(5) +
      "\n"
      "[Slot6]\nName=Reconnecting\nSource=Stream\nStreamURL=http://127.0.0.1:1/gone.mp3\nFolder=" +
      Folder(6) + "\n");
  f.resize(760, 7 * SlotListView::DEFAULT_ROW_HEIGHT + 140);
  // The timer runs the slots as in the program: files start, streams connect, meters move.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return f.Row(0).Icon == RowIcon::Ok && f.Row(0).Left > 0.3f && f.Row(3).StatusError &&
               f.Row(5).Icon == RowIcon::Ok && !f.Row(6).Input.empty();
      },
      30000))
      << f.Row(0).Input << " | " << f.Row(3).Status << " | " << f.Row(5).Input << " | " << f.Row(6).Input;
  // A connected stream shows its address until the first title arrives, then the title.
  EXPECT_EQ(f.Row(5).Input, url);
  icecast->SetTitle("/live.mp3", "Artist - Song");
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.Row(5).Input == "Artist - Song"; }, 20000)) << f.Row(5).Input;

  EXPECT_EQ(f.Row(0).Input, "WASAPI: " + pulse->MonitorDescription());
  EXPECT_EQ(f.Row(0).File, f.App().Slots[0]->GetCurrentFile());
  EXPECT_EQ(f.Row(1).Status, "Encoder stopped");
  EXPECT_EQ(f.Row(1).Icon, RowIcon::Disabled);
  EXPECT_EQ(f.Row(2).Input, "Error: Invalid device");
  EXPECT_TRUE(f.Row(3).Status.starts_with("Encoder error: ")) << f.Row(3).Status;
  EXPECT_EQ(f.Row(4).Input, "Disabled");
  EXPECT_EQ(f.Row(6).Input, f.App().Slots[6]->GetConnectStatus());
  EXPECT_TRUE(f.Row(6).InputError);

  // The stopped row has the focus and its buttons: Start enabled, Stop not.
  f.ui.vdtSlots->setFocus();
  f.ui.vdtSlots->SetFocusedRow(1);
  EXPECT_TRUE(f.btnStart->isEnabled());
  EXPECT_FALSE(f.btnStop->isEnabled());
  // The rows as the last tick left them, painted now, before the screen is read.
  f.repaint();
  const QImage shot = Screen();
  ASSERT_TRUE(shot.save(QString::fromStdString(ShotPath("slot-states.png"))));

  const SlotListView &list = *f.ui.vdtSlots;
  const QPoint origin = list.viewport()->mapToGlobal(QPoint(0, 0));
  const int right = list.viewport()->width();
  auto at = [&](int row, int x, int y) {
    return shot.pixel(origin + list.RowRect(row).topLeft() + QPoint(x, y));
  };
  auto texts = [&](int row) {
    return QRect(origin + list.RowRect(row).topLeft() + QPoint(60, 0), QSize(right - 60 - 45, 64));
  };
  struct Expect {
    int row;
    bool red_text;
    RowIcon icon;
  };
  const Expect expected[] = {{0, false, RowIcon::Ok},       {1, false, RowIcon::Disabled},
                             {2, true, RowIcon::Error},     {3, true, RowIcon::Error},
                             {4, false, RowIcon::Disabled}, {5, false, RowIcon::Ok},
                             {6, true, RowIcon::Error}};
  for (const Expect &e : expected) {
    EXPECT_EQ(RedPixels(shot, texts(e.row)) > 20, e.red_text) << "row " << e.row;
    // The status image: a green light, a red light, a yellow warning sign.
    const QRgb icon = at(e.row, 16, 48);
    switch (e.icon) {
      case RowIcon::Ok:
        EXPECT_GT(qGreen(icon), qRed(icon) + 40) << "row " << e.row << " " << Rgb(icon);
        break;
      case RowIcon::Disabled:
        EXPECT_GT(qRed(icon), qGreen(icon) + 40) << "row " << e.row << " " << Rgb(icon);
        break;
      case RowIcon::Error:
        EXPECT_TRUE(qRed(icon) > 180 && qGreen(icon) > 140 && qBlue(icon) < 100)
            << "row " << e.row << " " << Rgb(icon);
        break;
    }
    // The meter boxes: grey outlines at the right edge (a bar covers the right and bottom ones).
    EXPECT_EQ(at(e.row, right - 39, 30), qRgb(0x80, 0x80, 0x80)) << "row " << e.row;
    EXPECT_EQ(at(e.row, right - 16, 4), qRgb(0x80, 0x80, 0x80)) << "row " << e.row;
  }
  // The tone at -6 dB lies above the nominal level of -12 dB: orange, with the grey mark
  // line at 80 % of the scale and white above the bar.
  EXPECT_EQ(at(0, right - 31, 40), qRgb(0xFF, 0x66, 0x00)) << Rgb(at(0, right - 31, 40));
  EXPECT_EQ(at(0, right - 16, 40), qRgb(0xFF, 0x66, 0x00));
  EXPECT_EQ(at(0, right - 31, 6), qRgb(0xFF, 0xFF, 0xFF));
  const QRgb mark16 = at(0, right - 31, 16), mark17 = at(0, right - 31, 17);
  EXPECT_TRUE(mark16 == qRgb(0x80, 0x80, 0x80) || mark17 == qRgb(0x80, 0x80, 0x80))
      << Rgb(mark16) << Rgb(mark17);
  // The stream's tone below full scale with the default mark: green; a disabled slot: empty.
  EXPECT_EQ(at(5, right - 31, 62), qRgb(0x00, 0xFF, 0x00)) << Rgb(at(5, right - 31, 62));
  EXPECT_EQ(at(4, right - 31, 40), qRgb(0xFF, 0xFF, 0xFF));
  // The focused row's buttons are on screen in its bottom strip.
  const QImage button = shot.copy(QRect(f.btnStart->mapToGlobal(QPoint(0, 0)), f.btnStart->size()));
  EXPECT_FALSE(button.isNull());

  // The dialog of the stream slot, as a person would see it.
  ModalAnswer<TConfigureSlotForm> look(
      [&](TConfigureSlotForm *d) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
        d->repaint();
        EXPECT_TRUE(d->ui.rbStream->isChecked());
        EXPECT_EQ(d->ui.edStreamURL->text().toStdString(), url);
        Screen().save(QString::fromStdString(ShotPath("settings-dialog.png")));
        d->ui.btnCancel->click();
      },
      0);
  f.ui.vdtSlots->SetFocusedRow(5);
  f.btnSettings->click();
  EXPECT_TRUE(look.seen);
}

TEST_F(Desktop, MinimisedToTheTrayAndBackWithAClick) {
  display->StartTrayHost();
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
      << "trayer offers no tray";
  TLoggerMainForm &f = Create("SlotCount=1\n");
  f.showMinimized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.TrayIcon->Visible() && !f.isVisible(); }, 5000));
  // The icon sits in the tray host.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.TrayIcon->Geometry().isEmpty(); }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Drawn(Screen().copy(f.TrayIcon->Geometry())); }, 10000))
      << "the tray icon is not drawn";
  Screen().save(QString::fromStdString(ShotPath("tray.png")));
  const QPoint icon = f.TrayIcon->Geometry().center();
  display->Click(icon.x(), icon.y());
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.isVisible() && !f.isMinimized(); }, 10000));
  EXPECT_FALSE(f.TrayIcon->Visible());
  display->StopTrayHost();
  ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
  // Without a tray, minimising only minimises: the window stays reachable.
  f.showMinimized();
  // A hide would be put off to the event loop: it would run here.
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.isVisible());
  EXPECT_TRUE(f.isMinimized());
  f.RestoreWindow();
}

// A new user: two empty slots, set up through the dialog, one from a sound card (a clocked
// sine source of the PulseAudio server, read through ALSA) and one from an internet stream.
// Both record at once, and the sound card's file is whole.
TEST_F(Desktop, ANewSlotSetUpInTheDialogRecordsWithoutARestart) {
  TLoggerMainForm &f = Create("SlotCount=2\n");
  f.ui.vdtSlots->setFocus();
  int sine_item = -1;
  for (size_t i = 0; i < DeviceList().size(); i++)
    if (DeviceList()[i].device->Name == SINE_DEVICE) sine_item = static_cast<int>(i);
  ASSERT_GE(sine_item, 0);

  auto set_up = [&](int row, const std::function<void(TConfigureSlotForm *)> &fill) {
    f.ui.vdtSlots->SetFocusedRow(row);
    ModalAnswer<TConfigureSlotForm> dialog(
        [&](TConfigureSlotForm *d) {
          fill(d);
          d->ui.edFolder->setText(QString::fromStdString(Folder(row)));
          d->ui.cbFlatFilenames->setChecked(true);
          d->ui.cbFormat->setCurrentIndex(0);
          d->ui.cbBitrate->setCurrentText("192");
          d->ui.udCleanupDays->setValue(30);
          d->ui.btnOk->click();
        },
        0);
    f.btnSettings->click();
    EXPECT_TRUE(dialog.seen);
  };
  set_up(0, [&](TConfigureSlotForm *d) {
    d->ui.edName->setText("Studio");
    d->ui.cbDevice->setCurrentIndex(sine_item);
  });
  set_up(1, [&](TConfigureSlotForm *d) {
    d->ui.edName->setText("Web radio");
    QTest::keyClicks(d->ui.edStreamURL, QString::fromStdString(icecast->Url("/live.mp3")));
  });
  TSlotInfo &studio = *f.App().Slots[0];
  TSlotInfo &web = *f.App().Slots[1];
  // Both rows show a file being written (the rows take their state at each tick).
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return f.Row(0).Icon == RowIcon::Ok && f.Row(1).Icon == RowIcon::Ok; }, 20000))
      << studio.GetErrorText() << " | " << web.GetConnectStatus();
  EXPECT_EQ(f.Row(0).Name, "Studio");
  EXPECT_EQ(f.Row(1).Name, "Web radio");
  const std::string studio_file = studio.GetCurrentFile(), web_file = web.GetCurrentFile();
  EXPECT_EQ(std::filesystem::path(studio_file).parent_path(), Folder(0));
  // Eight seconds into both files.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return MsClock() - studio.FileStartTick >= 8000 && MsClock() - web.FileStartTick >= 8000; },
      30000));
  const double studio_wall = (MsClock() - studio.FileStartTick) / 1000.0;
  // Stop from the rows' buttons: the files end.
  for (int row : {0, 1}) {
    f.ui.vdtSlots->SetFocusedRow(row);
    ASSERT_TRUE(f.btnStop->isEnabled());
    f.btnStop->click();
  }
  EXPECT_FALSE(studio.IsRecording() || web.IsRecording());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return ProbeSeconds(studio_file) > 0 && ProbeSeconds(web_file) > 0; }, 10000));
  EXPECT_GT(ProbeSeconds(web_file), 4.0);
  ToneCheck check = CheckToneFile(studio_file);
  EXPECT_TRUE(check.breaks.empty()) << Describe(check);
  std::printf("sound-card file: %.2f s of tone for %.2f s of wall clock\n", check.ToneSeconds(), studio_wall);
  // module-sine-source posts 2 s at once, ahead of its clock: a file holds the blocks that
  // arrived while it was written, so either end may lie up to one block from the wall clock.
  // Nothing is counted twice (that would break the tone or pass the bounds).
  EXPECT_GT(check.ToneSeconds(), studio_wall - 2.2) << Describe(check);
  EXPECT_LT(check.ToneSeconds(), studio_wall + 2.2) << Describe(check);
}

}  // namespace

int main(int argc, char **argv) {
  std::unique_ptr<XDisplay> x;
  std::unique_ptr<PulseServer> pulse_server;
  std::unique_ptr<IcecastServer> icecast_server;
  std::unique_ptr<PulseTone> tone;
  std::unique_ptr<AlsaTestConfig> alsa;
  try {
    x = std::make_unique<XDisplay>();
    pulse_server = std::make_unique<PulseServer>(1, 44100);
    ApplyEnvironment(pulse_server->Environment());
    ApplyEnvironment({{"JACK_DEFAULT_SERVER", "tessaret-none"}, {"JACK_NO_START_SERVER", "1"}});
    // A source with a clock of its own, as a sound card has, in stereo.
    pulse_server->Pactl(
        {"load-module", "module-sine-source", "source_name=tessaret_sine", "rate=44100", "frequency=440"});
    pulse_server->Pactl({"load-module", "module-remap-source", "master=tessaret_sine",
                         std::string("source_name=") + SINE_SOURCE, "channels=2",
                         "channel_map=front-left,front-right", "master_channel_map=mono,mono"});
    tone = pulse_server->PlayTone(pulse_server->SinkName(), 1000, 0.5);
    alsa = std::make_unique<AlsaTestConfig>(pulse_server->Socket(), SINE_SOURCE);
    ApplyEnvironment(alsa->Environment());
    icecast_server = std::make_unique<IcecastServer>();
    icecast_server->StartSource("/live.mp3");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "desktop test servers: %s\n", e.what());
    return 1;
  }
  display = x.get();
  pulse = pulse_server.get();
  icecast = icecast_server.get();
  EnumerateDevices();
  qputenv("QT_QPA_PLATFORM", "xcb");
  int rc = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  FreeDevices();
  return rc;
}
