/*
 * Runs the toolkit's file dialog and message boxes for the copy window. Each call builds its
 * dialog on the stack and runs it with exec, so the caller waits until the user has answered.
 * Nothing is kept between calls.
 */
#include "copywindow/WindowDialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace ferrant {

namespace {

class TStandardDialogs final : public TWindowDialogs {
 public:
  bool PickFolder(QWidget* AOwner, const TFolderDialogSettings& ASettings, QString& AFolder) override {
    QFileDialog dialog(AOwner);
    // The toolkit's own dialog: a desktop's native one may ignore the button text and filter.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(ASettings.FoldersOnly ? QFileDialog::Directory : QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::ShowDirsOnly, ASettings.FoldersOnly);
    if (ASettings.ShowHidden) dialog.setFilter(dialog.filter() | QDir::Hidden);
    dialog.setLabelText(QFileDialog::Accept, ASettings.OkButtonText);
    dialog.setDirectory(ASettings.DefaultFolder);
    // A cancelled dialog leaves AFolder as the caller had it.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    AFolder = dialog.selectedFiles().constFirst();
    return true;
  }

  void ShowMessage(QWidget* AOwner, const QString& AText) override {
    QMessageBox box(QMessageBox::NoIcon, QString(), AText, QMessageBox::Ok, AOwner);
    // Messages quote file names; as plain text, characters such as angle brackets in them show as
    // they are.
    box.setTextFormat(Qt::PlainText);
    box.exec();
  }

  bool Confirm(QWidget* AOwner, const QString& AText) override {
    QMessageBox box(QMessageBox::Question, QString(), AText, QMessageBox::Yes | QMessageBox::No, AOwner);
    box.setTextFormat(Qt::PlainText);
    // Enter then answers No, so a question closed in haste is not agreed to.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  }
};

}  // namespace

std::unique_ptr<TWindowDialogs> MakeStandardDialogs() { return std::make_unique<TStandardDialogs>(); }

}  // namespace ferrant
