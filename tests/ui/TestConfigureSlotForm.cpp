// The slot settings dialog in-process: what it shows when it opens, the radio buttons that
// follow the device and the address, the bit-rate lists and the space estimate as the
// format and the days change, the check of the bit rate, OK and Cancel, and the pickers.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QtTest/QTest>
#include <filesystem>
#include <mutex>

#include "ModalAnswer.h"
#include "TempDir.h"
#include "UiTestDevices.h"
#include "audio/bass.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/IniFile.h"
#include "slots/TSlotInfo.h"
#include "ui/TConfigureSlotForm.h"

namespace {

using BoxAnswer = ModalAnswer<QMessageBox>;

// Each test gets its own temporary folder and ini file, fills the Slot0 section through Set, and
// only then builds the slot and the dialog from it with Open.
class ConfigureSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for every test, but BASS is initialised only once for the whole process; later
    // calls skip the lambda.
    static std::once_flag engine;
    std::call_once(engine, [] { BASS_Init(0, 44100, 0, nullptr, nullptr); });
    silence = DeviceItemNamed("WDM: Tessaret Silence");
    // The tests index the device box by this item, so without the test device the fatal failure
    // here skips the test body instead of failing every later check.
    ASSERT_GE(silence, 0);
    ini = std::make_unique<IniFile>(dir / "Tessaret.ini");
    Set("Folder", dir / "rec");
  }
  void TearDown() override {
    // The dialog is released before the slot it was opened on.
    dialog.reset();
    slot.reset();
  }
  void Set(const std::string &key, const std::string &value) { ini->WriteString("Slot0", key, value); }
  // Ends the slot (it writes its section): the next Open() reads it anew.
  void EndSlot() {
    dialog.reset();
    slot.reset();
  }
  // A live slot is reused, so values written with Set after an earlier Open stay unseen until
  // EndSlot drops the slot; the previous dialog is always replaced.
  TConfigureSlotForm &Open() {
    dialog.reset();
    if (!slot) slot = std::make_unique<TSlotInfo>(*ini, 0);
    dialog = std::make_unique<TConfigureSlotForm>(nullptr, *slot);
    return *dialog;
  }
  // The device box's item indices are taken to follow DeviceList's order; at() throws for an index
  // outside it, such as -1.
  std::string Key(int item) const { return DeviceList().at(item).key; }
  static QStringList Items(QComboBox *box) {
    QStringList items;
    for (int i = 0; i < box->count(); i++) items << box->itemText(i);
    return items;
  }

  TempDir dir;
  int silence = -1;
  std::unique_ptr<IniFile> ini;
  std::unique_ptr<TSlotInfo> slot;
  std::unique_ptr<TConfigureSlotForm> dialog;
};

// The radio button is the slot's source even though filling the device and address boxes
// selected others on the way.
TEST_F(ConfigureSlot, OpensWithTheSlotsSourceDeviceAndValues) {
  // Each pass writes the whole section again, because EndSlot at the end of the pass lets the slot
  // write its own values back.
  for (const char *source : {"Stream", "Soundcard", "None"}) {
    Set("Source", source);
    Set("Device", Key(silence));
    Set("StreamURL", "http://127.0.0.1:1/live.mp3");
    Set("Name", "Studio A");
    Set("Bitrate", "192");
    Set("Mode", "mono");
    Set("Samplerate", "32000");
    Set("CleanupDays", "365");
    Set("NominalLevel", "-12");
    TConfigureSlotForm &d = Open();
    const std::string s = source;
    EXPECT_EQ(d.ui.rbStream->isChecked(), s == "Stream") << source;
    EXPECT_EQ(d.ui.rbSoundcard->isChecked(), s == "Soundcard") << source;
    EXPECT_EQ(d.ui.rbDisabled->isChecked(), s == "None") << source;
    EXPECT_EQ(d.ui.cbDevice->currentIndex(), silence);
    EXPECT_EQ(d.ui.cbDevice->count(), static_cast<int>(DeviceList().size()));
    EXPECT_FALSE(d.ui.btnControlPanel->isEnabled()) << "an ALSA device has no control panel";
    EXPECT_EQ(d.ui.edName->text(), "Studio A");
    EXPECT_EQ(d.ui.edStreamURL->text(), "http://127.0.0.1:1/live.mp3");
    EXPECT_EQ(d.ui.cbFormat->currentIndex(), 0);
    EXPECT_EQ(d.ui.cbBitrate->currentText(), "192");
    EXPECT_EQ(d.ui.cbBitrate->count(), 14);
    EXPECT_EQ(d.ui.cbMode->currentIndex(), 0);
    EXPECT_EQ(d.ui.cbSamplerate->currentText(), "32000");
    EXPECT_EQ(d.ui.udNominalLevel->value(), -12);
    EXPECT_EQ(d.ui.edFolder->text().toStdString(), dir / "rec");
    // The estimate scales with the bit rate: 128 kbit/s over 365 days shows 481 GB, so 192 gives
    // 481 × 1.5 = 721.5, shown cut to 721.
    EXPECT_EQ(d.ui.lblCleanupDays->text(), "days (~721 GB)");
    EndSlot();
  }
  // A key that matches no device: no selection, no control panel.
  Set("Device", "WDM:999");
  TConfigureSlotForm &d = Open();
  EXPECT_EQ(d.ui.cbDevice->currentIndex(), -1);
  EXPECT_FALSE(d.ui.btnControlPanel->isEnabled());
}

TEST_F(ConfigureSlot, ChoosingADeviceOrTypingAnAddressSelectsItsSource) {
  Set("Source", "None");
  TConfigureSlotForm &d = Open();
  ASSERT_TRUE(d.ui.rbDisabled->isChecked());
  d.ui.cbDevice->setCurrentIndex(silence);
  EXPECT_TRUE(d.ui.rbSoundcard->isChecked());
  QTest::keyClicks(d.ui.edStreamURL, "http://x");
  EXPECT_TRUE(d.ui.rbStream->isChecked());
  // Choosing the device already shown selects the sound card again.
  emit d.ui.cbDevice->activated(silence);
  EXPECT_TRUE(d.ui.rbSoundcard->isChecked());
  d.ui.cbDevice->setCurrentIndex(-1);
  EXPECT_FALSE(d.ui.btnControlPanel->isEnabled());
  // Only the radio buttons and the control-panel button change: nothing is disabled.
  for (QWidget *w : d.findChildren<QWidget *>())
    if (w != d.ui.btnControlPanel) {
      EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    }
}

TEST_F(ConfigureSlot, TheFormatChoosesTheBitRateListAndTheBoxKeepsItsText) {
  Set("Bitrate", "128");
  TConfigureSlotForm &d = Open();
  EXPECT_EQ(d.ui.lblCleanupDays->text(), "days (~481 GB)");
  // MP3 to WMA: the encoder's rates in bit/s, the text stays 128, which WMA reads as 0 kbit/s.
  d.ui.cbFormat->setCurrentIndex(3);
  const QStringList wma = Items(d.ui.cbBitrate);
  ASSERT_FALSE(wma.isEmpty());
  for (const QString &rate : wma) EXPECT_GE(rate.toInt(), 1000) << rate.toStdString();
  EXPECT_EQ(d.ui.cbBitrate->currentText(), "128");
  EXPECT_EQ(d.ui.lblCleanupDays->text(), "days (~0 GB)");
  d.ui.cbBitrate->setCurrentIndex(d.ui.cbBitrate->findText("128000"));
  EXPECT_EQ(d.ui.lblCleanupDays->text(), "days (~481 GB)");
  d.ui.cbBitrate->setEditText("96");
  EXPECT_EQ(d.ui.lblCleanupDays->text(), "days");
  // Back to MP3: the kbit/s list; MP2 keeps whatever list there is.
  d.ui.cbFormat->setCurrentIndex(0);
  EXPECT_EQ(d.ui.cbBitrate->count(), 14);
  EXPECT_EQ(d.ui.cbBitrate->currentText(), "96");
  d.ui.cbFormat->setCurrentIndex(1);
  EXPECT_EQ(d.ui.cbBitrate->count(), 14);
  // Item 1 being 40 shows that MP2 kept the kbit/s list MP3 put there, not one of its own.
  EXPECT_EQ(d.ui.cbBitrate->itemText(1), "40");

  // WMA Pro: no encoder here. The message, an empty list, the text and the caption unchanged.
  d.ui.cbBitrate->setEditText("128");
  const QString caption = d.ui.lblCleanupDays->text();
  std::string shown;
  // The answer is armed before the format changes because the message box is modal:
  // setCurrentIndex returns only after the timer has pressed Return on it.
  BoxAnswer answer(
      [&](QMessageBox *box) {
        shown = box->text().toStdString();
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
      },
      Qt::Key_Return);
  d.ui.cbFormat->setCurrentIndex(4);
  EXPECT_TRUE(answer.seen);
  EXPECT_EQ(shown,
            "WMA Pro is not supported on your system. Please check if the necessary codecs are installed.");
  EXPECT_EQ(d.ui.cbBitrate->count(), 0);
  EXPECT_EQ(d.ui.cbBitrate->currentText(), "128");
  EXPECT_EQ(d.ui.lblCleanupDays->text(), caption);
}

TEST_F(ConfigureSlot, AnMP2SlotOpensWithTwolamesRates) {
  Set("Format", "mp2");
  Set("Bitrate", "256");
  TConfigureSlotForm &d = Open();
  // The last item tells the MP2 list apart from the MP3 one.
  EXPECT_EQ(d.ui.cbBitrate->itemText(d.ui.cbBitrate->count() - 1), "384");
  EXPECT_EQ(d.ui.cbBitrate->currentText(), "256");
}

TEST_F(ConfigureSlot, TheDaysUpdateTheEstimateAtEachKeystrokeTheSpaceDoesNot) {
  Set("Bitrate", "128");
  TConfigureSlotForm &d = Open();
  // Selecting everything makes the first key replace the value. The GB figure is cut, not rounded:
  // 3 days at 128 kbit/s give 481 / 365 × 3 ≈ 3.95, shown as 3, and 30 days give 39.5, shown as
  // 39.
  d.ui.udCleanupDays->selectAll();
  QTest::keyClick(d.ui.udCleanupDays, Qt::Key_3);
  EXPECT_EQ(d.ui.lblCleanupDays->text(), "days (~3 GB)");
  QTest::keyClick(d.ui.udCleanupDays, Qt::Key_0);
  EXPECT_EQ(d.ui.lblCleanupDays->text(), "days (~39 GB)");
  QTest::keyClick(d.ui.udCleanupDays, Qt::Key_0);
  EXPECT_EQ(d.ui.udCleanupDays->value(), 300);
  // The space limit is a separate field; typing in it leaves the days caption as it was.
  const QString caption = d.ui.lblCleanupDays->text();
  d.ui.udCleanupSpace->selectAll();
  QTest::keyClicks(d.ui.udCleanupSpace, "20");
  EXPECT_EQ(d.ui.udCleanupSpace->value(), 20);
  EXPECT_EQ(d.ui.lblCleanupDays->text(), caption);
}

TEST_F(ConfigureSlot, OkReportsTheChangesCancelKeepsTheSlot) {
  Set("Source", "Stream");
  Set("StreamURL", "http://127.0.0.1:1/a");
  struct Case {
    const char *what;
    std::function<void(TConfigureSlotForm &)> edit;
    bool input, encoder;
  };
  // Going by these expectations, input marks a change of where the audio comes from (the device,
  // the stream address) and encoder a change of what is written (the bit rate, the folder); the
  // sample rate changes neither.
  const Case cases[] = {
      {"nothing", [](TConfigureSlotForm &) {}, false, false},
      {"bit rate", [](TConfigureSlotForm &d) { d.ui.cbBitrate->setEditText("160"); }, false, true},
      {"stream URL", [](TConfigureSlotForm &d) { QTest::keyClicks(d.ui.edStreamURL, "b"); }, true, false},
      {"sample rate", [](TConfigureSlotForm &d) { d.ui.cbSamplerate->setEditText("48000"); }, false, false},
      {"device", [](TConfigureSlotForm &d) { d.ui.cbDevice->setCurrentIndex(0); }, true, false},
      {"folder", [](TConfigureSlotForm &d) { d.ui.edFolder->setText("/tmp/x"); }, false, true},
  };
  for (const auto &c : cases) {
    TConfigureSlotForm &d = Open();
    d.show();
    c.edit(d);
    d.ui.btnOk->click();
    EXPECT_EQ(d.result(), QDialog::Accepted) << c.what;
    EXPECT_EQ(d.InputChanged, c.input) << c.what;
    EXPECT_EQ(d.EncoderChanged, c.encoder) << c.what;
    EndSlot();  // the next case starts from what the slot wrote
  }

  TConfigureSlotForm &d = Open();
  d.show();
  d.ui.edName->setText("Renamed");
  d.ui.btnCancel->click();
  EXPECT_EQ(d.result(), QDialog::Rejected);
  // The name stays Slot 1, the one the slot had, since no Name was ever set in this test.
  EXPECT_EQ(slot->GetName(), "Slot 1");
}

TEST_F(ConfigureSlot, ABitRateThatIsNoWholeNumberIsRefusedBeforeAnythingIsStored) {
  TConfigureSlotForm &d = Open();
  d.show();
  d.ui.edName->setText("Renamed");
  // Several fields change before the bad bit rate, so the checks below show that none of them is
  // stored while OK is refused.
  d.ui.rbDisabled->setChecked(true);
  d.ui.cbBitrate->setEditText("fast");
  std::string shown;
  BoxAnswer answer([&](QMessageBox *box) { shown = box->text().toStdString(); }, Qt::Key_Return);
  d.ui.btnOk->click();
  EXPECT_TRUE(answer.seen);
  EXPECT_EQ(shown, "The bit rate \"fast\" is not a whole number above 0.");
  EXPECT_TRUE(d.isVisible()) << "the dialog stays open";
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_EQ(slot->GetName(), "Slot 1");
  // 128 is the bit rate the slot had before, as this test sets no Bitrate.
  EXPECT_EQ(slot->Bitrate, 128);
  // Corrected, OK stores everything.
  d.ui.cbBitrate->setEditText("64");
  d.ui.btnOk->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(slot->GetName(), "Renamed");
  EXPECT_EQ(slot->Bitrate, 64);
  EXPECT_EQ(slot->Source, TSlotSource::None);
  // Only the bit rate is an encoder change here; the name and the source are stored but flag
  // nothing.
  EXPECT_TRUE(d.EncoderChanged);
}

TEST_F(ConfigureSlot, ThePickersFillTheirBoxes) {
  const std::string folder = dir / "picked folder";
  std::filesystem::create_directories(folder);
  TConfigureSlotForm &d = Open();
  d.show();
  {
    // Key 0 sends no key press; the check closes the picker itself. Each answer lives in its own
    // block, so its timer is destroyed before the next picker opens and cannot answer a later
    // modal window.
    ModalAnswer<QFileDialog> pick(
        [&](QFileDialog *picker) {
          EXPECT_EQ(picker->windowTitle(), "Select Output Folder");
          EXPECT_EQ(picker->fileMode(), QFileDialog::Directory);
          picker->setDirectory(QString::fromStdString(folder));
          // QFileDialog declares done protected, so it is called through QDialog; the virtual call
          // still reaches the file dialog's own done.
          static_cast<QDialog *>(picker)->done(QDialog::Accepted);
        },
        0);
    d.ui.btnSelectOutputFolder->click();
    EXPECT_TRUE(pick.seen);
  }
  EXPECT_EQ(d.ui.edFolder->text().toStdString(), folder);
  {
    ModalAnswer<QFileDialog> cancel([](QFileDialog *picker) { picker->reject(); }, 0);
    d.ui.btnSelectOutputFolder->click();
    EXPECT_TRUE(cancel.seen);
  }
  EXPECT_EQ(d.ui.edFolder->text().toStdString(), folder) << "Cancel changes nothing";
  {
    ModalAnswer<QFileDialog> pick(
        [&](QFileDialog *picker) {
          // Typed, as a user would: the dialog's list fills in the background.
          auto *name = picker->findChild<QLineEdit *>("fileNameEdit");
          // Without the file name box the picker is rejected, so its modal loop ends and the test
          // fails instead of hanging.
          if (!name) {
            ADD_FAILURE() << "the picker has no file name box";
            static_cast<QDialog *>(picker)->reject();
            return;
          }
          // A full path typed into the name box is accepted as it stands, whatever folder the
          // picker shows.
          name->setText("/usr/bin/lame");
          static_cast<QDialog *>(picker)->done(QDialog::Accepted);
        },
        0);
    d.ui.btnSelectEncoderFilename->click();
    EXPECT_TRUE(pick.seen);
  }
  EXPECT_EQ(d.ui.edEncoderFilename->text(), "/usr/bin/lame");
}

}  // namespace
