/*
 * Runs the dialog that edits one slot's settings. FormCreate reads the slot through
 * ReadSlotSettings into the controls, and the change handlers keep related controls consistent
 * while the user edits. OK gathers the controls with Values and hands them to StoreSlotSettings,
 * which either reports a problem or stores them. Signal connections are made only after the
 * controls are filled. The handlers that the filling needs are called directly in FormCreate, so
 * the order of those calls decides which control's value wins.
 */
#include "ui/TConfigureSlotForm.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QSignalBlocker>
#include <exception>

#include "slots/TSlotInfo.h"

namespace {

// Converts between std::string and QString, both ways through UTF-8.
QString Q(const std::string &text) { return QString::fromStdString(text); }
std::string S(const QString &text) { return text.toStdString(); }

void SetRange(QSpinBox *box, UpDownRange range) { box->setRange(range.min, range.max); }

}  // namespace

// Ranges are set before FormCreate so that setValue is not clamped to a QSpinBox's default 0..99.
// The fixed lists are filled first so that the stored indices have items to select.
TConfigureSlotForm::TConfigureSlotForm(QWidget *owner, TSlotInfo &_slot) : QDialog(owner), Slot(_slot) {
  ui.setupUi(this);
  SetRange(ui.udNominalLevel, NOMINAL_LEVEL_RANGE);
  SetRange(ui.udRecordDelay, RECORD_DELAY_RANGE);
  SetRange(ui.udCleanupDays, CLEANUP_DAYS_RANGE);
  SetRange(ui.udCleanupSpace, CLEANUP_SPACE_RANGE);
  // The lists the web form offers too.
  for (const std::string &caption : FormatCaptions()) ui.cbFormat->addItem(Q(caption));
  for (const std::string &caption : ModeCaptions()) ui.cbMode->addItem(Q(caption));
  for (const std::string &rate : SamplerateItems()) ui.cbSamplerate->addItem(Q(rate));
  FormCreate();

  // Connected once the controls hold the slot's values, so that filling them runs no
  // handler twice (the creation runs each one itself, in its order).
  connect(ui.cbDevice, &QComboBox::currentIndexChanged, this, &TConfigureSlotForm::cbDeviceChange);
  // Choosing the device already shown selects the sound card as well.
  connect(ui.cbDevice, &QComboBox::activated, this, &TConfigureSlotForm::cbDeviceChange);
  connect(ui.btnControlPanel, &QPushButton::clicked, this, &TConfigureSlotForm::btnControlPanelClick);
  connect(ui.edStreamURL, &QLineEdit::textChanged, this, &TConfigureSlotForm::edStreamURLChange);
  connect(ui.cbFormat, &QComboBox::currentIndexChanged, this, &TConfigureSlotForm::cbFormatChange);
  // The bitrate box reports text changes, typed or selected, so the estimate follows each one.
  connect(ui.cbBitrate, &QComboBox::currentTextChanged, this, &TConfigureSlotForm::UpdateSpaceEstimate);
  // The spin boxes are the up-downs tied to their boxes: a typed whole number moves the
  // position, anything else keeps it. The days box updates the estimate at each keystroke.
  connect(ui.udCleanupDays, &QSpinBox::textChanged, this, &TConfigureSlotForm::UpdateSpaceEstimate);
  connect(ui.btnSelectOutputFolder, &QPushButton::clicked, this,
          &TConfigureSlotForm::btnSelectOutputFolderClick);
  connect(ui.btnSelectEncoderFilename, &QPushButton::clicked, this,
          &TConfigureSlotForm::btnSelectEncoderFilenameClick);
  connect(ui.btnOk, &QPushButton::clicked, this, &TConfigureSlotForm::btnOkClick);
  // Cancel closes with Rejected, so InputChanged and EncoderChanged stay false.
  connect(ui.btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TConfigureSlotForm::FormCreate() {
  // v is a copy of the slot's settings, and the controls are filled from it alone.
  const SlotSettingsValues v = ReadSlotSettings(Slot);
  setWindowTitle(tr("Settings of %1").arg(Q(v.Name)));
  for (const std::string &name : DeviceItems()) ui.cbDevice->addItem(Q(name));
  ui.edName->setText(Q(v.Name));
  ui.edStreamURL->setText(Q(v.StreamURL));
  ui.cbDevice->setCurrentIndex(v.DeviceItem);
  // Called directly because the signal is not connected yet; it checks the sound card button and
  // enables the control panel button for the loaded device.
  cbDeviceChange();
  // After the device's handler, which selected the sound card.
  QRadioButton *source = v.Source == TSlotSource::Soundcard ? ui.rbSoundcard
                         : v.Source == TSlotSource::Stream  ? ui.rbStream
                                                            : ui.rbDisabled;
  source->setChecked(true);
  ui.udNominalLevel->setValue(v.NominalLevel);
  ui.udRecordDelay->setValue(v.RecordDelay);
  ui.cbRecord16bit->setChecked(v.Use16Bit);
  ui.cbFormat->setCurrentIndex(v.FormatItem);
  for (const std::string &rate : OpeningBitrates(v.FormatItem)) ui.cbBitrate->addItem(Q(rate));
  // With no item selected, the stored bitrate text is then put in the edit field whether or not
  // the list contains it.
  ui.cbBitrate->setCurrentIndex(-1);
  ui.cbBitrate->setEditText(Q(v.Bitrate));
  ui.cbMode->setCurrentIndex(v.ModeItem);
  // findText gives -1 for a rate not in the list, which leaves no item selected before the text is
  // set.
  ui.cbSamplerate->setCurrentIndex(ui.cbSamplerate->findText(Q(v.Samplerate)));
  ui.cbSamplerate->setEditText(Q(v.Samplerate));
  ui.edEncoderOptions->setText(Q(v.EncoderOptions));
  ui.edEncoderFilename->setText(Q(v.EncoderFilename));
  ui.edFolder->setText(Q(v.Folder));
  ui.cbFlatFilenames->setChecked(v.FlatFilenames);
  ui.cbNoAutoRotate->setChecked(v.NoAutoRotate);
  ui.cbCueSheet->setChecked(v.CueSheet);
  ui.cbCleanupDaysEnabled->setChecked(v.CleanupDaysEnabled);
  ui.udCleanupDays->setValue(v.CleanupDays);
  ui.cbCleanupSpaceEnabled->setChecked(v.CleanupSpaceEnabled);
  ui.udCleanupSpace->setValue(v.CleanupSpace);
  // Runs once at the end, with format, mode and bitrate loaded, to adjust the bitrate list if
  // needed and set the space estimate.
  cbFormatChange();
}

SlotSettingsValues TConfigureSlotForm::Values() const {
  SlotSettingsValues v;
  v.Name = S(ui.edName->text());
  // The buttons are tested in this order, so when none is checked the source becomes Stream.
  v.Source = ui.rbDisabled->isChecked()    ? TSlotSource::None
             : ui.rbSoundcard->isChecked() ? TSlotSource::Soundcard
                                           : TSlotSource::Stream;
  v.DeviceItem = ui.cbDevice->currentIndex();
  v.StreamURL = S(ui.edStreamURL->text());
  v.NominalLevel = ui.udNominalLevel->value();
  v.RecordDelay = ui.udRecordDelay->value();
  v.Use16Bit = ui.cbRecord16bit->isChecked();
  v.FormatItem = ui.cbFormat->currentIndex();
  v.Bitrate = S(ui.cbBitrate->currentText());
  v.ModeItem = ui.cbMode->currentIndex();
  v.Samplerate = S(ui.cbSamplerate->currentText());
  v.EncoderOptions = S(ui.edEncoderOptions->text());
  v.EncoderFilename = S(ui.edEncoderFilename->text());
  v.Folder = S(ui.edFolder->text());
  v.FlatFilenames = ui.cbFlatFilenames->isChecked();
  v.NoAutoRotate = ui.cbNoAutoRotate->isChecked();
  v.CueSheet = ui.cbCueSheet->isChecked();
  v.CleanupDaysEnabled = ui.cbCleanupDaysEnabled->isChecked();
  v.CleanupDays = ui.udCleanupDays->value();
  v.CleanupSpaceEnabled = ui.cbCleanupSpaceEnabled->isChecked();
  v.CleanupSpace = ui.udCleanupSpace->value();
  return v;
}

void TConfigureSlotForm::cbDeviceChange() {
  // Picking a device implies recording from the sound card.
  ui.rbSoundcard->setChecked(true);
  ui.btnControlPanel->setEnabled(DeviceHasControlPanel(ui.cbDevice->currentIndex()));
}

void TConfigureSlotForm::btnControlPanelClick() {
  try {
    ShowDeviceControlPanel(ui.cbDevice->currentIndex());
  } catch (const std::exception &e) {
    // An exception must not cross Qt's event loop; this is where the user hears of it.
    ShowMessage(QString::fromStdString(e.what()), true);
  }
}

// Typing a URL implies the stream source; loading the URL in FormCreate does not trigger this
// because the connection is made later.
void TConfigureSlotForm::edStreamURLChange() { ui.rbStream->setChecked(true); }

void TConfigureSlotForm::cbFormatChange() {
  const BitrateList list =
      FormatBitrates(ui.cbFormat->currentIndex(), ui.cbMode->currentIndex(), Slot.Samplerate);
  if (list.change != BitrateListChange::Keep) {
    // The box keeps the text it shows, typed or loaded, across the change of its items.
    const QString text = ui.cbBitrate->currentText();
    {
      // Blocking the box's signals keeps clear, addItem and setEditText from each running
      // UpdateSpaceEstimate; it runs once below instead.
      const QSignalBlocker quiet(ui.cbBitrate);
      ui.cbBitrate->clear();
      for (const std::string &rate : list.items) ui.cbBitrate->addItem(Q(rate));
      ui.cbBitrate->setCurrentIndex(ui.cbBitrate->findText(text));
      ui.cbBitrate->setEditText(text);
    }
    if (list.change == BitrateListChange::NoWmaRates) {
      ShowMessage(WMA_NOT_SUPPORTED, false);
      // Returns before the estimate, leaving the label as it was.
      return;
    }
  }
  UpdateSpaceEstimate();
}

void TConfigureSlotForm::UpdateSpaceEstimate() {
  ui.lblCleanupDays->setText(Q(SpaceEstimateCaption(
      S(ui.cbBitrate->currentText()), ui.cbFormat->currentIndex(), S(ui.udCleanupDays->text()))));
}

void TConfigureSlotForm::btnSelectOutputFolderClick() {
  const QString current = ui.edFolder->text();
  // The dialog starts in the current folder only when that folder exists; otherwise an empty start
  // lets the dialog choose.
  const QString start = !current.isEmpty() && QDir(current).exists() ? current : QString();
  const QString folder = QFileDialog::getExistingDirectory(this, tr("Select Output Folder"), start);
  // Cancelling returns an empty string and leaves the field unchanged; separators are converted to
  // the platform's form.
  if (!folder.isEmpty()) ui.edFolder->setText(QDir::toNativeSeparators(folder));
}

void TConfigureSlotForm::btnSelectEncoderFilenameClick() {
  const QString file =
      QFileDialog::getOpenFileName(this, tr("Select Encoder Program"), ui.edEncoderFilename->text());
  // Unlike the folder, the file name is stored with the separators the dialog returned.
  if (!file.isEmpty()) ui.edEncoderFilename->setText(file);
}

void TConfigureSlotForm::btnOkClick() {
  SlotSettingsChange change;
  // An empty problem string means StoreSlotSettings accepted and stored the values and filled
  // change.
  const std::string problem = StoreSlotSettings(Slot, Values(), change);
  if (!problem.empty()) {
    // Nothing was stored; the dialog stays open for a correction.
    ShowMessage(Q(problem), true);
    // Focus goes to the bitrate box whatever the problem was.
    ui.cbBitrate->setFocus();
    return;
  }
  // Copied only on success, for the caller to read after exec returns Accepted.
  InputChanged = change.InputChanged;
  EncoderChanged = change.EncoderChanged;
  accept();
}

void TConfigureSlotForm::ShowMessage(const QString &text, bool warning) {
  // The box is modal and titled with the dialog's own window title.
  QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::NoIcon, windowTitle(), text, QMessageBox::Ok,
                  this);
  box.exec();
}
