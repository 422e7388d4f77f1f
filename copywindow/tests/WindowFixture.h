// The window over devices attached for one test, with the folder picker and the message box
// answered by the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "copywindow/FerrantMain.h"
#include "copywindow/tests/QtPrinting.h"
#include "drivers/DriverTable.h"
#include "wpd/service/ServiceContext.h"

namespace ferrant::testing {

// A local file's bytes, and the names in a local folder in order.
inline std::string Contents(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> FolderEntries(const std::filesystem::path& AFolder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(AFolder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Answers the folder picker with a chosen folder (or a cancel) and records every message.
class TRecordingDialogs final : public TWindowDialogs {
 public:
  std::optional<QString> Folder;
  int FolderRequests = 0;
  TFolderDialogSettings LastSettings;
  std::vector<QString> Messages;
  // Runs while a message is open, as a user could act then.
  std::function<void()> OnMessage;
  // The answer to a question, and the questions asked.
  bool Answer = true;
  std::vector<QString> Questions;

  bool PickFolder(QWidget*, const TFolderDialogSettings& ASettings, QString& AFolder) override {
    ++FolderRequests;
    LastSettings = ASettings;
    if (!Folder) return false;
    AFolder = *Folder;
    return true;
  }
  void ShowMessage(QWidget*, const QString& AText) override {
    Messages.push_back(AText);
    if (OnMessage) OnMessage();
  }
  bool Confirm(QWidget*, const QString& AText) override {
    Questions.push_back(AText);
    return Answer;
  }
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wpd::service::ServiceContext::Current().Registry().Clear();
    FSavedLocale = QLocale();
    std::error_code ignored;
    // A parameterised test's name holds a "/", which would leave the folder above the scratch
    // folder behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    Scratch = std::filesystem::temp_directory_path() / ("ferrant-window-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(Scratch, ignored);
    std::filesystem::create_directories(Scratch);
  }

  void TearDown() override {
    Form.reset();
    wpd::service::ServiceContext::Current().Registry().Clear();
    QLocale::setDefault(FSavedLocale);
    std::error_code ignored;
    std::filesystem::remove_all(Scratch, ignored);
  }

  // Attaches a virtual device described by a manifest.
  void Attach(const std::string& AManifest) {
    wpd::service::ServiceContext::Current().Registry().Attach(drivers::MakeVirtualDevice(AManifest, Scratch));
  }

  // Creates and shows the window, which lists the devices; the copy pause is left out.
  TMainForm& Open() {
    auto dialogs = std::make_unique<TRecordingDialogs>();
    Dialogs = dialogs.get();
    Form = std::make_unique<TMainForm>(std::move(dialogs));
    Form->SetCopyPause(std::chrono::milliseconds(0));
    Form->show();
    QCoreApplication::processEvents();
    return *Form;
  }

  static void Click(QWidget* AWidget) { QTest::mouseClick(AWidget, Qt::LeftButton); }

  // Lets the window run until the condition holds; false when it did not within the time.
  static bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs = 20000) {
    QDeadlineTimer deadline(ATimeoutMs);
    while (!ACondition()) {
      if (deadline.hasExpired()) return false;
      QTest::qWait(2);
    }
    return true;
  }

  // Starts a copy with "Copy files" and waits for its end.
  static void CopyAndWait(TMainForm& AForm) {
    Click(AForm.btnCopy);
    ASSERT_TRUE(WaitUntil([&] { return !AForm.CopyRunning(); })) << "the copy did not end";
  }

  static void ClickRow(QListWidget* AList, int ARow) {
    QListWidgetItem* item = AList->item(ARow);
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(AList->viewport(), Qt::LeftButton, {}, AList->visualItemRect(item).center());
  }

  static void ClickItem(QTreeWidget* ATree, QTreeWidgetItem* AItem, Qt::KeyboardModifiers AModifiers = {}) {
    ASSERT_NE(AItem, nullptr);
    ATree->scrollToItem(AItem);
    QTest::mouseClick(ATree->viewport(), Qt::LeftButton, AModifiers, ATree->visualItemRect(AItem).center());
  }

  // A click below the last row.
  static void ClickEmptyArea(QTreeWidget* ATree) {
    QTest::mouseClick(ATree->viewport(), Qt::LeftButton, {}, QPoint(5, ATree->viewport()->height() - 3));
  }

  // The texts of a node's children, in order.
  static QStringList ChildTexts(const QTreeWidgetItem* ANode) {
    QStringList texts;
    for (int i = 0; i < ANode->childCount(); ++i) texts << ANode->child(i)->text(0);
    return texts;
  }

  static QTreeWidgetItem* ChildNamed(QTreeWidgetItem* ANode, const QString& AText) {
    for (int i = 0; i < ANode->childCount(); ++i)
      if (ANode->child(i)->text(0) == AText) return ANode->child(i);
    return nullptr;
  }

  static QStringList RowTexts(const QTreeWidget* AList, int AColumn) {
    QStringList texts;
    for (int i = 0; i < AList->topLevelItemCount(); ++i) texts << AList->topLevelItem(i)->text(AColumn);
    return texts;
  }

  std::unique_ptr<TMainForm> Form;
  TRecordingDialogs* Dialogs = nullptr;
  std::filesystem::path Scratch;

 private:
  QLocale FSavedLocale;
};

}  // namespace ferrant::testing
