// The modal dialogs of the copy window, behind an interface so that tests can answer them.
#pragma once

#include <QString>
#include <memory>

class QWidget;

namespace ferrant {

// How the folder picker is set up: its OK button text, folders only, hidden items shown, and
// the folder it opens in.
struct TFolderDialogSettings {
  QString OkButtonText = QStringLiteral("Select folder");
  bool FoldersOnly = true;
  bool ShowHidden = true;
  QString DefaultFolder;
};

class TWindowDialogs {
 public:
  virtual ~TWindowDialogs() = default;
  // Asks for a folder; true with AFolder set when the user confirmed.
  virtual bool PickFolder(QWidget* AOwner, const TFolderDialogSettings& ASettings, QString& AFolder) = 0;
  // Shows AText with an OK button and returns when the user closed it.
  virtual void ShowMessage(QWidget* AOwner, const QString& AText) = 0;
  // Asks AText with Yes and No buttons; true for Yes.
  virtual bool Confirm(QWidget* AOwner, const QString& AText) = 0;
};

// The toolkit's folder picker and message boxes.
std::unique_ptr<TWindowDialogs> MakeStandardDialogs();

}  // namespace ferrant
