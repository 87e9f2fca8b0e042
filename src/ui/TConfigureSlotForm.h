#pragma once
#include <QDialog>

#include "app/SlotSettings.h"
#include "ui_TConfigureSlotForm.h"

class TSlotInfo;

// The slot settings dialog: edits copies of one slot's settings in its controls; OK checks
// them, stores them into the slot and reports what changed (InputChanged, EncoderChanged)
// for the controller to act on; Cancel changes nothing. The rules are app/SlotSettings.
class TConfigureSlotForm : public QDialog {
  Q_OBJECT

 public:
  // Fills the controls from slot (FormCreate). The dialog keeps a reference to slot.
  TConfigureSlotForm(QWidget *owner, TSlotInfo &_slot);

  TSlotInfo &Slot;
  bool InputChanged = false;
  bool EncoderChanged = false;
  Ui::TConfigureSlotForm ui;

  // The controls as values.
  SlotSettingsValues Values() const;

  void cbDeviceChange();
  void btnControlPanelClick();
  void edStreamURLChange();
  void cbFormatChange();
  void UpdateSpaceEstimate();
  void btnSelectOutputFolderClick();
  void btnSelectEncoderFilenameClick();
  void btnOkClick();

 private:
  void FormCreate();
  // A message box with only OK.
  void ShowMessage(const QString &text, bool warning);
};
