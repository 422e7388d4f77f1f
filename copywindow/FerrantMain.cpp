#include "copywindow/FerrantMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>
#include <utility>

#include "copywindow/DisplayTexts.h"
#include "fileutils/ExtFileUtils.h"
#include "platform/ErrorInfo.h"

namespace ferrant {

using devicelib::TPortableDeviceObject;

namespace {

// The size the layout is designed for; anchored controls follow the difference.
constexpr int DesignWidth = 889;
constexpr int DesignHeight = 336;
constexpr int LabelHeight = 13;
constexpr Qt::ItemDataRole IndexRole = Qt::UserRole;

QString ToQString(const std::u16string& AText) { return QString::fromStdU16String(AText); }

// Labels are one line high and as wide as their text.
void SetLabelText(QLabel* ALabel, const QString& AText) {
  ALabel->setText(AText);
  ALabel->resize(ALabel->sizeHint().width(), LabelHeight);
}

QLabel* MakeLabel(QWidget* AParent, int ALeft, int ATop, const QString& AText = {}) {
  auto* label = new QLabel(AParent);
  label->move(ALeft, ATop);
  SetLabelText(label, AText);
  return label;
}

class TWaitCursor {
 public:
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// Suspends a view's redrawing while it is filled; an enclosing suspension stays in force.
class TNoRedraw {
 public:
  explicit TNoRedraw(QWidget* AView) : FView(AView), FWasEnabled(AView->updatesEnabled()) {
    FView->setUpdatesEnabled(false);
  }
  ~TNoRedraw() { FView->setUpdatesEnabled(FWasEnabled); }
  TNoRedraw(const TNoRedraw&) = delete;
  TNoRedraw& operator=(const TNoRedraw&) = delete;

 private:
  QWidget* FView;
  bool FWasEnabled;
};

// The message of an error from the library, the file helpers or elsewhere.
QString ErrorText(const std::exception& AError) {
  if (const auto* deviceError = dynamic_cast<const devicelib::EDeviceError*>(&AError)) {
    // A device held by another program says which one, as the code alone cannot.
    if (const auto description = platform::TakeErrorDescription(deviceError->ErrorCode()))
      return ToQString(*description);
    return ToQString(deviceError->Message());
  }
  if (const auto* copyError = dynamic_cast<const fileutils::EFileCopyError*>(&AError))
    return ToQString(copyError->Message());
  return QString::fromUtf8(AError.what());
}

std::int32_t NodeIndex(const QTreeWidgetItem* AItem) { return AItem->data(0, IndexRole).toInt(); }

// The name part of an object identifier: the text after its last backslash or colon.
QString IdentifierFileName(const QString& AObjectID) {
  return AObjectID.mid(std::max(AObjectID.lastIndexOf(u'\\'), AObjectID.lastIndexOf(u':')) + 1);
}

}  // namespace

void TClickTreeWidget::mouseReleaseEvent(QMouseEvent* AEvent) {
  QTreeWidget::mouseReleaseEvent(AEvent);
  if (AEvent->button() == Qt::LeftButton && OnClick) OnClick();
}

// While a scan or a copy lets pending events run, the controls that could start another one,
// close the device or change the rows being copied are disabled; each gets its state back.
class TMainForm::TBusyScope {
 public:
  explicit TBusyScope(TMainForm& AForm) : FForm(AForm) {
    FForm.FBusy = true;
    for (QWidget* control : Controls()) {
      FEnabled.push_back(control->isEnabled());
      control->setEnabled(false);
    }
  }
  ~TBusyScope() {
    const std::vector<QWidget*> controls = Controls();
    for (std::size_t i = 0; i < controls.size(); ++i) controls[i]->setEnabled(FEnabled[i]);
    FForm.FBusy = false;
    if (std::exchange(FForm.FCloseRequested, false))
      QMetaObject::invokeMethod(
          &FForm, [form = &FForm] { form->close(); }, Qt::QueuedConnection);
  }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  std::vector<QWidget*> Controls() const {
    return {FForm.lbDevices, FForm.btnShowDirs, FForm.btnUpdate, FForm.tvObjects, FForm.lvFiles, FForm.btnCopy};
  }

  TMainForm& FForm;
  std::vector<bool> FEnabled;
};

TMainForm::TMainForm(std::unique_ptr<TWindowDialogs> ADialogs, QWidget* AParent)
    : QWidget(AParent), FDialogs(std::move(ADialogs)) {
  CreateControls();
  ConnectHandlers();
  FormCreate();
}

TMainForm::~TMainForm() { FormDestroy(); }

void TMainForm::CreateControls() {
  setWindowTitle(QStringLiteral("MainForm"));
  QFont tahoma(QStringLiteral("Tahoma"));
  tahoma.setPixelSize(11);
  setFont(tahoma);
  resize(DesignWidth, DesignHeight);

  lbDevices = new QListWidget(this);
  lbDevices->setGeometry(10, 25, 241, 106);
  lbDevices->setSelectionMode(QAbstractItemView::SingleSelection);

  gbDevice = new QGroupBox(this);
  gbDevice->setGeometry(10, 135, 241, 151);
  Label1 = MakeLabel(gbDevice, 15, 25, QStringLiteral("Manufacturer:"));
  Label2 = MakeLabel(gbDevice, 15, 45, QStringLiteral("Description:"));
  laManu = MakeLabel(gbDevice, 95, 25);
  laDesc = MakeLabel(gbDevice, 95, 45);
  Label4 = MakeLabel(gbDevice, 15, 85, QStringLiteral("Power source:"));
  laPower = MakeLabel(gbDevice, 95, 85);
  Label7 = MakeLabel(gbDevice, 15, 65, QStringLiteral("Type:"));
  laType = MakeLabel(gbDevice, 95, 65);
  Label8 = MakeLabel(gbDevice, 15, 105, QStringLiteral("Firmware:"));
  laFirmware = MakeLabel(gbDevice, 95, 105);

  btnUpdate = new QPushButton(QStringLiteral("Reload devices"), this);
  btnUpdate->setGeometry(10, 293, 96, 36);

  tvObjects = new TClickTreeWidget(this);
  tvObjects->setGeometry(260, 25, 221, 259);
  tvObjects->setHeaderHidden(true);
  tvObjects->setIndentation(19);
  tvObjects->setRootIsDecorated(false);

  lvFiles = new TClickTreeWidget(this);
  lvFiles->setGeometry(490, 25, 391, 259);
  lvFiles->setRootIsDecorated(false);
  lvFiles->setItemsExpandable(false);
  lvFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvFiles->setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("Date"), QStringLiteral("Size")});
  lvFiles->header()->setStretchLastSection(false);
  lvFiles->setColumnWidth(0, 145);
  lvFiles->setColumnWidth(1, 120);
  lvFiles->setColumnWidth(2, 70);
  // The selection stays as visible when the list loses the focus.
  QPalette palette = lvFiles->palette();
  for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
    palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
  lvFiles->setPalette(palette);

  btnCopy = new QPushButton(QStringLiteral("Copy files"), this);
  btnCopy->setGeometry(770, 293, 111, 36);

  paCopy = new QFrame(this);
  paCopy->setFrameShape(QFrame::NoFrame);
  paCopy->setGeometry(265, 293, 496, 36);
  laPath = MakeLabel(paCopy, 10, 20);
  Label3 = MakeLabel(paCopy, 10, 3, QStringLiteral("Copying:"));

  Label5 = MakeLabel(this, 10, 10, QStringLiteral("Portable Devices"));
  Label6 = MakeLabel(this, 260, 10, QStringLiteral("Directories:"));

  btnShowDirs = new QPushButton(QStringLiteral("Show directories"), this);
  btnShowDirs->setGeometry(125, 293, 126, 36);

  laStatus = MakeLabel(gbDevice, 15, 125);

  // Nothing to copy and no copy running until a device is listed.
  btnCopy->setEnabled(false);
  paCopy->hide();

  FAnchored = {
      {btnUpdate, btnUpdate->geometry(), true, false, false, true},
      {btnShowDirs, btnShowDirs->geometry(), true, false, false, true},
      {tvObjects, tvObjects->geometry(), true, true, false, true},
      {lvFiles, lvFiles->geometry(), true, true, true, true},
      {paCopy, paCopy->geometry(), true, false, true, true},
      {btnCopy, btnCopy->geometry(), false, false, true, true},
  };

  QWidget::setTabOrder(lbDevices, gbDevice);
  QWidget::setTabOrder(gbDevice, btnUpdate);
  QWidget::setTabOrder(btnUpdate, tvObjects);
  QWidget::setTabOrder(tvObjects, lvFiles);
  QWidget::setTabOrder(lvFiles, btnCopy);
  QWidget::setTabOrder(btnCopy, paCopy);
  QWidget::setTabOrder(paCopy, btnShowDirs);
}

void TMainForm::ConnectHandlers() {
  connect(lbDevices, &QListWidget::itemClicked, this, [this] { RunHandler([this] { lbDevicesClick(); }); });
  connect(btnShowDirs, &QPushButton::clicked, this, [this] { RunHandler([this] { lbDevicesClick(); }); });
  connect(btnUpdate, &QPushButton::clicked, this, [this] { RunHandler([this] { btnUpdateClick(); }); });
  connect(tvObjects, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* node) { RunHandler([this, node] { tvObjectsExpanding(node); }); });
  tvObjects->OnClick = [this] { RunHandler([this] { tvObjectsClick(); }); };
  lvFiles->OnClick = [this] { RunHandler([this] { lvFilesClick(); }); };
  connect(btnCopy, &QPushButton::clicked, this, [this] { RunHandler([this] { btnCopyClick(); }); });
}

// ---------------------------------------------------------------------------
// Life cycle

void TMainForm::FormCreate() {
  FolderDialog.DefaultFolder = QCoreApplication::applicationDirPath() + u'/';
  try {
    FDevManager = std::make_unique<devicelib::TPortableDeviceManager>();
  } catch (const std::exception& error) {
    // The window stays usable without a manager; "Reload devices" tries again.
    FDialogs->ShowMessage(this, ErrorText(error));
  }
}

void TMainForm::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  if (FShown) return;
  FShown = true;
  RunHandler([this] { FormShow(); });
}

void TMainForm::FormShow() { LoadDevices(); }

void TMainForm::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  const int dx = width() - DesignWidth;
  const int dy = height() - DesignHeight;
  for (const TAnchoredControl& anchored : FAnchored) {
    QRect rect = anchored.DesignRect;
    if (anchored.Right) {
      if (anchored.Left)
        rect.setWidth(std::max(0, rect.width() + dx));
      else
        rect.moveLeft(rect.left() + dx);
    }
    if (anchored.Bottom) {
      if (anchored.Top)
        rect.setHeight(std::max(0, rect.height() + dy));
      else
        rect.moveTop(rect.top() + dy);
    }
    anchored.Control->setGeometry(rect);
  }
  FormResize();
}

void TMainForm::FormResize() {
  lvFiles->setColumnWidth(1, 120);
  lvFiles->setColumnWidth(2, 70);
  lvFiles->setColumnWidth(0, std::max(0, lvFiles->width() - 215));
}

void TMainForm::closeEvent(QCloseEvent* AEvent) {
  // A scan or a copy is still using the device further up this thread's stack; the window
  // closes as soon as it has ended.
  if (FBusy) {
    FCloseRequested = true;
    AEvent->ignore();
    return;
  }
  QWidget::closeEvent(AEvent);
}

void TMainForm::FormDestroy() {
  FDevice = nullptr;
  FDevManager.reset();
}

// ---------------------------------------------------------------------------
// Devices

void TMainForm::lbDevicesClick() {
  if (!FDevManager) return;
  ForgetDevice();
  FDevice = FDevManager->GetDevice(SelectedDeviceIndex());
  ShowDeviceInfo();
  btnCopy->setEnabled(false);
  paCopy->hide();
  if (FDevice) BuildFolderTree();
}

void TMainForm::btnUpdateClick() {
  if (!FDevManager) FDevManager = std::make_unique<devicelib::TPortableDeviceManager>();
  LoadDevices();
}

void TMainForm::LoadDevices() {
  ForgetDevice();
  lbDevices->clear();
  if (!FDevManager) return;
  FDevManager->Refresh();
  for (std::uint32_t i = 0; i < FDevManager->DeviceCount(); ++i) {
    devicelib::TPortableDevice* device = FDevManager->GetDevice(static_cast<std::int32_t>(i));
    // Entry i stays the manager's device i.
    lbDevices->addItem(device ? ToQString(device->DeviceName()) : QString());
  }
  if (lbDevices->count() > 0) lbDevices->setCurrentRow(0);
  FDevice = FDevManager->GetDevice(SelectedDeviceIndex());
  ShowDeviceInfo();
  btnCopy->setEnabled(false);
  paCopy->hide();
}

std::int32_t TMainForm::SelectedDeviceIndex() const {
  const QList<QListWidgetItem*> selected = lbDevices->selectedItems();
  return selected.isEmpty() ? -1 : lbDevices->row(selected.constFirst());
}

void TMainForm::ShowDeviceInfo() {
  if (!FDevice) return;
  gbDevice->setTitle(ToQString(FDevice->DeviceName()));
  SetLabelText(laManu, ToQString(FDevice->Manufacturer()));
  SetLabelText(laType, ToQString(FDevice->DeviceTypeAsString()));
  SetLabelText(laDesc, ToQString(FDevice->Description()));
  SetLabelText(laPower,
               ToQString(FDevice->PowerSourceAsString()) + QStringLiteral(" (%1%)").arg(FDevice->PowerLevel()));
  SetLabelText(laFirmware, ToQString(FDevice->Firmware()));
}

void TMainForm::ForgetDevice() {
  FDevice = nullptr;
  tvObjects->clear();
  lvFiles->clear();
  // No row is left to copy, also when opening the next device fails.
  btnCopy->setEnabled(false);
}

devicelib::TPortableDeviceObject* TMainForm::CatalogueObject(std::int32_t AIndex) const {
  if (!FDevice || !FDevice->Content()) return nullptr;
  return FDevice->Content()->GetObject(AIndex);
}

// ---------------------------------------------------------------------------
// Folder tree and file list

void TMainForm::BuildFolderTree() {
  if (!FDevice) return;
  TBusyScope busy(*this);
  TWaitCursor wait;
  tvObjects->clear();
  // The rows name objects of the catalogue that the scan replaces.
  lvFiles->clear();

  devicelib::TPortableDeviceContent* content = FDevice->Content();
  // A scan that fails part way shows what it found; the result is not needed here.
  content->Refresh([this](std::int32_t index, const std::u16string& id) { ShowScanProgress(index, id); });

  // Only the filling is hidden: the scan lets the window repaint, and a view whose redrawing is
  // suspended would vanish from it, frame and all.
  TNoRedraw noRedraw(tvObjects);

  if (TPortableDeviceObject* deviceObject = content->DeviceObject()) {
    auto* top = new QTreeWidgetItem(tvObjects, {ToQString(deviceObject->DisplayName())});
    top->setData(0, IndexRole, 0);
    AddFolderNodes(top, *deviceObject);
    tvObjects->expandItem(top);
  }
  SetLabelText(laStatus, QStringLiteral("%1 objects found").arg(content->ObjectCount()));
}

void TMainForm::ShowScanProgress(std::int32_t AIndex, const std::u16string& /*AObjectID*/) {
  if (AIndex % 10 != 0) return;
  SetLabelText(laStatus, QStringLiteral("%1 objects found").arg(AIndex));
  QCoreApplication::processEvents();
}

void TMainForm::AddFolderNodes(QTreeWidgetItem* ANode, const TPortableDeviceObject& AObject) {
  QList<QTreeWidgetItem*> nodes;
  for (std::int32_t i = 0; i < AObject.ChildCount(); ++i) {
    const TPortableDeviceObject* child = AObject.GetChild(i);
    if (!child) continue;
    const devicelib::TObjectType type = child->ObjectType();
    if (type != devicelib::otRoot && type != devicelib::otFolder) continue;
    auto* node = new QTreeWidgetItem({ToQString(child->DisplayName())});
    node->setData(0, IndexRole, child->Index());
    // A placeholder, so that the node shows an expand button until it is expanded.
    new QTreeWidgetItem(node);
    nodes.append(node);
  }
  ANode->addChildren(nodes);
}

void TMainForm::tvObjectsExpanding(QTreeWidgetItem* ANode) {
  TNoRedraw noRedraw(tvObjects);
  qDeleteAll(ANode->takeChildren());
  if (const TPortableDeviceObject* object = CatalogueObject(NodeIndex(ANode))) AddFolderNodes(ANode, *object);
}

void TMainForm::tvObjectsClick() {
  if (QTreeWidgetItem* node = tvObjects->currentItem(); node && node->isSelected()) ListFolderFiles(NodeIndex(node));
  btnCopy->setEnabled(false);
  paCopy->hide();
}

void TMainForm::ListFolderFiles(std::int32_t AIndex) {
  TWaitCursor wait;
  lvFiles->clear();
  TNoRedraw noRedraw(lvFiles);
  const TPortableDeviceObject* folder = CatalogueObject(AIndex);
  if (!folder) return;
  QList<QTreeWidgetItem*> rows;
  for (std::int32_t i = 0; i < folder->ChildCount(); ++i) {
    const TPortableDeviceObject* child = folder->GetChild(i);
    if (!child || child->ObjectType() != devicelib::otFile) continue;
    QString caption = ToQString(child->OriginalName());
    if (caption.isEmpty()) caption = IdentifierFileName(ToQString(child->ObjectID()));
    auto* row = new QTreeWidgetItem({caption, FormatDeviceDate(child->LastWriteTime()), FormatFileSize(child->Size())});
    row->setData(0, IndexRole, child->Index());
    rows.append(row);
  }
  lvFiles->addTopLevelItems(rows);
}

void TMainForm::lvFilesClick() {
  for (int i = 0; i < lvFiles->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = lvFiles->topLevelItem(i);
    if (!row->isSelected()) continue;
    const TPortableDeviceObject* object = CatalogueObject(NodeIndex(row));
    btnCopy->setEnabled(object && object->ObjectType() == devicelib::otFile);
    return;
  }
  btnCopy->setEnabled(false);
}

// ---------------------------------------------------------------------------
// Copying

void TMainForm::btnCopyClick() {
  QString folder;
  if (!FDialogs->PickFolder(this, FolderDialog, folder)) {
    paCopy->hide();
    return;
  }
  TBusyScope busy(*this);
  paCopy->show();
  fileutils::TFileData data;
  for (int i = 0; i < lvFiles->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = lvFiles->topLevelItem(i);
    if (!row->isSelected()) continue;
    try {
      const TPortableDeviceObject* object = CatalogueObject(NodeIndex(row));
      if (!object) throw fileutils::EFileCopyError(u"The file is no longer on the device", ERROR_FILE_NOT_FOUND);
      CopyObject(*object, folder, data);
    } catch (const std::exception& error) {
      FDialogs->ShowMessage(this, QStringLiteral("Error: ") + ErrorText(error));
    }
    QCoreApplication::processEvents();
    QThread::msleep(static_cast<unsigned long>(FCopyPause.count()));
  }
  paCopy->hide();
}

void TMainForm::CopyObject(const TPortableDeviceObject& AObject, const QString& AFolder, fileutils::TFileData& AData) {
  const QString originalName = ToQString(AObject.OriginalName());
  SetLabelText(laPath, ShortenPath(originalName, laPath->fontMetrics(), paCopy->width() - 2 * laPath->x()));

  const std::optional<QString> name = LocalFileName(originalName);
  if (!name) {
    const std::u16string reason = originalName.isEmpty()
                                      ? u"The device gives this file no name"
                                      : u"\"" + originalName.toStdU16String() + u"\" cannot be used as a file name";
    throw fileutils::EFileCopyError(reason, ERROR_INVALID_NAME);
  }
  const QString target = TargetPath(AFolder, *name);

  const HRESULT result = AObject.GetFileData(AData, true);
  if (FAILED(result))
    devicelib::RaiseDeviceError(result, u"Cannot read \"" + originalName.toStdU16String() + u"\" from the device");
  if (!AData.StreamData.FileStream)
    throw fileutils::EFileCopyError(u"The device gives no data for \"" + originalName.toStdU16String() + u"\"", 0);
  fileutils::CopyStreamToFile(AData, target.toStdU16String());
}

// ---------------------------------------------------------------------------
// Errors

void TMainForm::RunHandler(const std::function<void()>& AHandler) {
  try {
    AHandler();
  } catch (const std::exception& error) {
    FDialogs->ShowMessage(this, ErrorText(error));
  }
}

}  // namespace ferrant
