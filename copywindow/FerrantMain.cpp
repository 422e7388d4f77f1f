#include "copywindow/FerrantMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDate>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <utility>

#include "copywindow/CopyRun.h"
#include "copywindow/CopyWorker.h"
#include "copywindow/DisplayTexts.h"
#include "fileutils/ExtFileUtils.h"
#include "platform/ErrorInfo.h"

namespace ferrant {

using devicelib::TPortableDeviceObject;

namespace {

// The size the layout is designed for, and the design sizes of its controls; a control grows
// beyond them when its texts need more room in the font and locale at hand.
constexpr int DesignWidth = 889;
constexpr int DesignHeight = 336;
constexpr int LeftColumnWidth = 241;
constexpr int TreeWidth = 221;
constexpr int ListWidth = 391;
constexpr int DeviceListHeight = 106;
constexpr int ButtonHeight = 36;
// The list's columns: the design widths of "Date" and "Size", and what the list keeps beside its
// columns (frame and scroll bar).
constexpr int DateColumnWidth = 120;
constexpr int SizeColumnWidth = 70;
constexpr int ListChrome = 25;
// Progress is painted this often while data moves.
constexpr std::chrono::milliseconds ProgressInterval{250};

constexpr Qt::ItemDataRole IndexRole = Qt::UserRole;
// The value a list column sorts by: the date-time of "Date", the byte count of "Size".
constexpr int SortRole = Qt::UserRole + 1;

QString ToQString(const std::u16string& AText) { return QString::fromStdU16String(AText); }

// Labels show device texts: always as plain text, so a name that looks like markup is shown as written.
QLabel* MakeLabel(QWidget* AParent, const QString& AText = {}) {
  auto* label = new QLabel(AText, AParent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* MakeButton(QWidget* AParent, const QString& AText, int AWidth) {
  auto* button = new QPushButton(AText, AParent);
  button->setMinimumSize(AWidth, ButtonHeight);
  return button;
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

// Keeps the status line of a group box at its size while a scan paints its counts into it, and
// lets it paint its own background: a copy of what the box shows beneath it, drawn from a hidden
// box of the same size, title and look (drawing the shown box aside would take the window's
// pending repaints with it). A new count then repaints the line alone, not the window's layout
// and not the box's frame, which cost more than the scan itself. Afterwards the line takes the
// size its layout gives it and its panel's background again.
class TSteadyLabel {
 public:
  TSteadyLabel(QLabel* ALabel, const QGroupBox* ABox)
      : FLabel(ALabel),
        FMinimum(ALabel->minimumSize()),
        FMaximum(ALabel->maximumSize()),
        FPalette(ALabel->palette()),
        FOwnPalette(ALabel->testAttribute(Qt::WA_SetPalette)),
        FFilled(ALabel->autoFillBackground()) {
    if (!FLabel->isVisible() || FLabel->size().isEmpty()) return;
    FLabel->setFixedSize(FLabel->size());
    // The title comes after the font: measured in the application's own font first, it would
    // load that font only to be measured again.
    QGroupBox box;
    box.setAttribute(Qt::WA_DontShowOnScreen);
    box.setStyle(ABox->style());
    box.setFont(ABox->font());
    box.setTitle(ABox->title());
    box.setPalette(ABox->palette());
    box.setFlat(ABox->isFlat());
    box.setAlignment(ABox->alignment());
    box.resize(ABox->size());
    const qreal ratio = FLabel->devicePixelRatioF();
    QPixmap background(FLabel->size() * ratio);
    background.setDevicePixelRatio(ratio);
    box.render(&background, {}, QRegion(FLabel->geometry()), QWidget::DrawWindowBackground);
    QPalette palette = FPalette;
    palette.setBrush(FLabel->backgroundRole(), QBrush(background));
    FLabel->setPalette(palette);
    FLabel->setAutoFillBackground(true);
  }
  ~TSteadyLabel() {
    FLabel->setAutoFillBackground(FFilled);
    FLabel->setPalette(FOwnPalette ? FPalette : QPalette());
    FLabel->setMinimumSize(FMinimum);
    FLabel->setMaximumSize(FMaximum);
  }
  TSteadyLabel(const TSteadyLabel&) = delete;
  TSteadyLabel& operator=(const TSteadyLabel&) = delete;

 private:
  QLabel* FLabel;
  QSize FMinimum;
  QSize FMaximum;
  QPalette FPalette;
  bool FOwnPalette;
  bool FFilled;
};

// Raised from the scan's progress when the window is closing: it ends the scan at once.
struct TScanStopped {};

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

// The name part of an object identifier: the text after its last backslash or colon.
QString IdentifierFileName(const QString& AObjectID) {
  return AObjectID.mid(std::max(AObjectID.lastIndexOf(u'\\'), AObjectID.lastIndexOf(u':')) + 1);
}

// A row of the file list, which sorts by name, by date-time or by size. The row holds its texts,
// its catalogue index and the values it sorts by itself and gives them to the view as it asks:
// an item's own column data would cost several allocations per row, more than the row's read.
class TFileRow : public QTreeWidgetItem {
 public:
  TFileRow(std::array<QString, 3> ATexts, std::int32_t AIndex, fileutils::TDateTime AModified, std::int64_t ASize)
      : FTexts(std::move(ATexts)), FIndex(AIndex), FModified(AModified), FSize(ASize) {}

  QVariant data(int AColumn, int ARole) const override {
    if ((ARole == Qt::DisplayRole || ARole == Qt::EditRole) && AColumn >= 0 && AColumn < 3) return FTexts[AColumn];
    if (ARole == IndexRole && AColumn == 0) return FIndex;
    if (ARole == SortRole && AColumn == 1) return FModified;
    if (ARole == SortRole && AColumn == 2) return static_cast<qlonglong>(FSize);
    return QTreeWidgetItem::data(AColumn, ARole);
  }

  bool operator<(const QTreeWidgetItem& AOther) const override {
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == 1) return data(1, SortRole).toDouble() < AOther.data(1, SortRole).toDouble();
    if (column == 2) return data(2, SortRole).toLongLong() < AOther.data(2, SortRole).toLongLong();
    return QString::localeAwareCompare(text(0), AOther.text(0)) < 0;
  }

 private:
  std::array<QString, 3> FTexts;
  std::int32_t FIndex;
  fileutils::TDateTime FModified;
  std::int64_t FSize;
};

}  // namespace

// ---------------------------------------------------------------------------
// Views

void TClickTreeWidget::mousePressEvent(QMouseEvent* AEvent) {
  // The expand button sits left of the node's own rectangle, in its indentation.
  const QPoint position = AEvent->position().toPoint();
  const QModelIndex index = indexAt(position);
  FPressOnBranch = index.isValid() && position.x() < visualRect(index).left();
  QTreeWidget::mousePressEvent(AEvent);
}

void TClickTreeWidget::mouseReleaseEvent(QMouseEvent* AEvent) {
  QTreeWidget::mouseReleaseEvent(AEvent);
  if (AEvent->button() == Qt::LeftButton && !std::exchange(FPressOnBranch, false) && OnClick) OnClick();
}

void TClickTreeWidget::keyPressEvent(QKeyEvent* AEvent) {
  const QTreeWidgetItem* before = currentItem();
  QTreeWidget::keyPressEvent(AEvent);
  if (currentItem() && currentItem() != before && OnKeyMove) OnKeyMove();
}

void TKeyListWidget::keyPressEvent(QKeyEvent* AEvent) {
  const int before = currentRow();
  QListWidget::keyPressEvent(AEvent);
  if (currentRow() != before && OnKeyMove) OnKeyMove();
}

TMainForm::TBusyScope::TBusyScope(TMainForm& AForm) : FForm(AForm) {
  FForm.FBusy = true;
  for (QWidget* control : Controls()) {
    FEnabled.push_back(control->isEnabled());
    control->setEnabled(false);
  }
}

TMainForm::TBusyScope::~TBusyScope() {
  const std::vector<QWidget*> controls = Controls();
  for (std::size_t i = 0; i < controls.size(); ++i) controls[i]->setEnabled(FEnabled[i]);
  FForm.FBusy = false;
  if (std::exchange(FForm.FCloseRequested, false))
    QMetaObject::invokeMethod(
        &FForm, [form = &FForm] { form->close(); }, Qt::QueuedConnection);
  else if (std::exchange(FForm.FDevicesChanged, false))
    QMetaObject::invokeMethod(
        &FForm, [form = &FForm] { form->DevicesArrivedOrLeft(); }, Qt::QueuedConnection);
}

std::vector<QWidget*> TMainForm::TBusyScope::Controls() const {
  return {FForm.lbDevices, FForm.btnShowDirs, FForm.btnUpdate, FForm.tvObjects, FForm.lvFiles, FForm.btnCopy};
}

std::int32_t TMainForm::NodeIndex(const QTreeWidgetItem* AItem) { return AItem->data(0, IndexRole).toInt(); }

bool TMainForm::IsLostDevice(HRESULT AResult) {
  return AResult == HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED) ||
         AResult == HRESULT_FROM_WIN32(ERROR_DEV_NOT_EXIST);
}

// ---------------------------------------------------------------------------
// Life cycle

TMainForm::TMainForm(std::unique_ptr<TWindowDialogs> ADialogs, QWidget* AParent)
    : QWidget(AParent), FDialogs(std::move(ADialogs)) {
  CreateControls();
  LayOutControls();
  ConnectHandlers();
  FormCreate();
}

TMainForm::~TMainForm() { FormDestroy(); }

void TMainForm::CreateControls() {
  setWindowTitle(QStringLiteral("MainForm"));
  setWindowIcon(QIcon::fromTheme(QStringLiteral("ferrant"), QIcon(QStringLiteral(":/ferrant/ferrant.svg"))));
  QFont tahoma(QStringLiteral("Tahoma"));
  tahoma.setPixelSize(11);
  setFont(tahoma);

  lbDevices = new TKeyListWidget(this);
  lbDevices->setSelectionMode(QAbstractItemView::SingleSelection);

  gbDevice = new QGroupBox(this);
  Label1 = MakeLabel(gbDevice, QStringLiteral("Manufacturer:"));
  Label2 = MakeLabel(gbDevice, QStringLiteral("Description:"));
  laManu = MakeLabel(gbDevice);
  laDesc = MakeLabel(gbDevice);
  Label4 = MakeLabel(gbDevice, QStringLiteral("Power source:"));
  laPower = MakeLabel(gbDevice);
  Label7 = MakeLabel(gbDevice, QStringLiteral("Type:"));
  laType = MakeLabel(gbDevice);
  Label8 = MakeLabel(gbDevice, QStringLiteral("Firmware:"));
  laFirmware = MakeLabel(gbDevice);

  btnUpdate = MakeButton(this, QStringLiteral("Reload devices"), 96);

  tvObjects = new TClickTreeWidget(this);
  tvObjects->setHeaderHidden(true);
  tvObjects->setIndentation(19);
  tvObjects->setRootIsDecorated(false);

  lvFiles = new TClickTreeWidget(this);
  lvFiles->setRootIsDecorated(false);
  lvFiles->setItemsExpandable(false);
  lvFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvFiles->setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("Date"), QStringLiteral("Size")});
  lvFiles->header()->setStretchLastSection(false);
  // Rows come in the device's order until a column header is clicked.
  lvFiles->header()->setSortIndicator(-1, Qt::AscendingOrder);
  lvFiles->setSortingEnabled(true);
  // The selection stays as visible when the list loses the focus.
  QPalette palette = lvFiles->palette();
  for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
    palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
  lvFiles->setPalette(palette);

  btnCopy = MakeButton(this, QStringLiteral("Copy files"), 111);

  paCopy = new QFrame(this);
  paCopy->setFrameShape(QFrame::NoFrame);
  laPath = MakeLabel(paCopy);
  // The name is shortened to the room it gets; it never widens the window.
  laPath->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  Label3 = MakeLabel(paCopy, QStringLiteral("Copying:"));
  laCount = MakeLabel(paCopy);
  pbCopy = new QProgressBar(paCopy);
  pbCopy->setRange(0, ProgressSteps);
  pbCopy->setTextVisible(false);
  pbCopy->setMaximumHeight(QFontMetrics(font()).height());
  laBytes = MakeLabel(paCopy);
  laRate = MakeLabel(paCopy);
  laTimeLeft = MakeLabel(paCopy);
  btnCancel = new QPushButton(QStringLiteral("Cancel"), paCopy);

  Label5 = MakeLabel(this, QStringLiteral("Portable Devices"));
  Label6 = MakeLabel(this, QStringLiteral("Directories:"));

  btnShowDirs = MakeButton(this, QStringLiteral("Show directories"), 126);

  laStatus = MakeLabel(gbDevice);
  laSummary = MakeLabel(this);
  laSummary->hide();

  // Nothing to copy and no copy running until a device is listed.
  btnCopy->setEnabled(false);
  paCopy->hide();

  QWidget::setTabOrder(lbDevices, gbDevice);
  QWidget::setTabOrder(gbDevice, btnUpdate);
  QWidget::setTabOrder(btnUpdate, tvObjects);
  QWidget::setTabOrder(tvObjects, lvFiles);
  QWidget::setTabOrder(lvFiles, btnCopy);
  QWidget::setTabOrder(btnCopy, paCopy);
  QWidget::setTabOrder(paCopy, btnCancel);
  QWidget::setTabOrder(btnCancel, btnShowDirs);
}

// Three columns (devices and their panel, the tree, the file list) above a row of buttons and
// the copy panel. At the design size every control has its design size; the list and the tree
// take what the window grows, and the window cannot shrink below what its texts need.
void TMainForm::LayOutControls() {
  auto* panel = new QGridLayout(gbDevice);
  panel->setContentsMargins(15, 12, 10, 8);
  panel->setHorizontalSpacing(10);
  panel->setVerticalSpacing(7);
  const std::pair<QLabel*, QLabel*> rows[] = {
      {Label1, laManu}, {Label2, laDesc}, {Label7, laType}, {Label4, laPower}, {Label8, laFirmware}};
  for (int row = 0; row < 5; ++row) {
    panel->addWidget(rows[row].first, row, 0);
    panel->addWidget(rows[row].second, row, 1);
  }
  panel->addWidget(laStatus, 5, 0, 1, 2);
  panel->setColumnStretch(1, 1);
  panel->setRowStretch(6, 1);

  auto* copyPanel = new QGridLayout(paCopy);
  copyPanel->setContentsMargins(10, 0, 0, 0);
  copyPanel->setHorizontalSpacing(8);
  copyPanel->setVerticalSpacing(2);
  copyPanel->addWidget(Label3, 0, 0);
  copyPanel->addWidget(laCount, 0, 1);
  copyPanel->addWidget(pbCopy, 0, 2);
  copyPanel->addWidget(laBytes, 0, 3);
  copyPanel->addWidget(laRate, 0, 4);
  copyPanel->addWidget(laTimeLeft, 0, 5);
  copyPanel->addWidget(laPath, 1, 0, 1, 6);
  copyPanel->addWidget(btnCancel, 0, 6, 2, 1);
  copyPanel->setColumnStretch(2, 1);

  // The left column is as wide as the design or the device panel's texts ask, never wider.
  lbDevices->setMinimumWidth(LeftColumnWidth);
  lbDevices->setFixedHeight(DeviceListHeight);
  lbDevices->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  gbDevice->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  tvObjects->setMinimumWidth(TreeWidth);
  tvObjects->setMaximumWidth(TreeWidth);
  lvFiles->setMinimumWidth(ListWidth);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(10, 10, 8, 7);
  grid->setHorizontalSpacing(9);
  grid->setVerticalSpacing(2);
  grid->addWidget(Label5, 0, 0);
  grid->addWidget(Label6, 0, 1, 1, 2);

  auto* left = new QVBoxLayout;
  left->setSpacing(4);
  left->addWidget(lbDevices);
  left->addWidget(gbDevice, 1);
  grid->addLayout(left, 1, 0);
  grid->addWidget(tvObjects, 1, 1);
  grid->addWidget(lvFiles, 1, 2);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 7, 0, 0);
  buttons->addWidget(btnUpdate);
  buttons->addStretch(1);
  buttons->addWidget(btnShowDirs);
  grid->addLayout(buttons, 2, 0);

  auto* copyRow = new QHBoxLayout;
  copyRow->setContentsMargins(5, 7, 0, 0);
  copyRow->setSpacing(9);
  copyRow->addWidget(paCopy, 1);
  copyRow->addWidget(laSummary, 1);
  // Keeps "Copy files" at the right while neither the panel nor a summary shows.
  copyRow->addStretch(0);
  copyRow->addWidget(btnCopy);
  grid->addLayout(copyRow, 2, 1, 1, 2);
  grid->setRowStretch(1, 1);
  grid->setColumnStretch(2, 1);

  resize(std::max(DesignWidth, minimumSizeHint().width()), std::max(DesignHeight, minimumSizeHint().height()));
}

void TMainForm::ConnectHandlers() {
  connect(lbDevices, &QListWidget::itemClicked, this, [this] { RunHandler([this] { lbDevicesClick(); }); });
  lbDevices->OnKeyMove = [this] { RunHandler([this] { lbDevicesKeyMove(); }); };
  connect(btnShowDirs, &QPushButton::clicked, this, [this] { RunHandler([this] { lbDevicesClick(); }); });
  connect(btnUpdate, &QPushButton::clicked, this, [this] { RunHandler([this] { btnUpdateClick(); }); });
  connect(tvObjects, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* node) { RunHandler([this, node] { tvObjectsExpanding(node); }); });
  tvObjects->OnClick = [this] { RunHandler([this] { tvObjectsClick(); }); };
  tvObjects->OnKeyMove = tvObjects->OnClick;
  lvFiles->OnClick = [this] { RunHandler([this] { lvFilesClick(); }); };
  connect(lvFiles, &QTreeWidget::itemSelectionChanged, this, [this] { RunHandler([this] { UpdateCopyButton(); }); });
  connect(btnCopy, &QPushButton::clicked, this, [this] { RunHandler([this] { btnCopyClick(); }); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });

  FPauseTimer = new QTimer(this);
  FPauseTimer->setSingleShot(true);
  connect(FPauseTimer, &QTimer::timeout, this, [this] { StartNextFile(); });
  FProgressTimer = new QTimer(this);
  FProgressTimer->setInterval(ProgressInterval);
  connect(FProgressTimer, &QTimer::timeout, this, [this] { ShowCopyProgress(); });

  auto* reload = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(reload, &QShortcut::activated, this, [this] {
    if (btnUpdate->isEnabled()) RunHandler([this] { btnUpdateClick(); });
  });
  auto* selectAll = new QShortcut(QKeySequence::SelectAll, this);
  connect(selectAll, &QShortcut::activated, this, [this] { RunHandler([this] { lvFilesSelectAll(); }); });
}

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
  // The layout places the controls; the list's columns follow its new width.
  layout()->activate();
  FormResize();
}

// "Date" and "Size" keep their design widths unless the widest date in the locale's format or
// the widest size needs more in the font at hand; "Filename" takes the rest of the list's width.
void TMainForm::FormResize() {
  const int padding = 2 * lvFiles->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, lvFiles) + 12;
  const QFontMetrics metrics(lvFiles->font());
  // 28 December 2024, 23:58:58: two-digit day and month, a late hour.
  const double sampleDate = QDate(1899, 12, 30).daysTo(QDate(2024, 12, 28)) + (86'400 - 62) / 86'400.0;
  const int dateWidth = std::max({DateColumnWidth, metrics.horizontalAdvance(FormatDeviceDate(sampleDate)) + padding,
                                  lvFiles->header()->sectionSizeHint(1)});
  const int sizeWidth = std::max({SizeColumnWidth, metrics.horizontalAdvance(FormatFileSize(1023LL << 30)) + padding,
                                  lvFiles->header()->sectionSizeHint(2)});
  lvFiles->setColumnWidth(1, dateWidth);
  lvFiles->setColumnWidth(2, sizeWidth);
  lvFiles->setColumnWidth(0, std::max(0, lvFiles->width() - dateWidth - sizeWidth - ListChrome));
}

void TMainForm::closeEvent(QCloseEvent* AEvent) {
  if (!FBusy) {
    QWidget::closeEvent(AEvent);
    return;
  }
  // A scan or a copy still uses the device: asked once, it is stopped, and the window closes as
  // soon as it has ended.
  AEvent->ignore();
  if (FCloseRequested) return;
  const QString question = FRun ? QStringLiteral("Files are still being copied. Stop copying and close the window?")
                                : QStringLiteral("The device is still being read. Stop reading and close the window?");
  if (!FDialogs->Confirm(this, question)) return;
  if (!FBusy) {
    // It ended while the question was open.
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    return;
  }
  FCloseRequested = true;
  if (FRun)
    StopRun();
  else
    FStopScan = true;
}

void TMainForm::FormDestroy() {
  // A file still moving stops within one buffer; the worker ends before the device it reads.
  if (FRun) FRun->Shared->Stop = true;
  FWorker.reset();
  FRun.reset();
  FDevice = nullptr;
  FDevManager.reset();
}

// ---------------------------------------------------------------------------
// Devices

void TMainForm::lbDevicesClick() {
  ShowSummary({});
  if (!FDevManager) return;
  ForgetDevice();
  FDevice = FDevManager->GetDevice(SelectedDeviceIndex());
  ShowDeviceInfo();
  btnCopy->setEnabled(false);
  paCopy->hide();
  if (FDevice) BuildFolderTree();
}

// Moving through the list by keyboard describes each device passed; its tree is built by
// "Show directories".
void TMainForm::lbDevicesKeyMove() {
  ShowSummary({});
  if (!FDevManager) return;
  ForgetDevice();
  FDevice = FDevManager->GetDevice(SelectedDeviceIndex());
  ShowDeviceInfo();
  paCopy->hide();
}

void TMainForm::btnUpdateClick() {
  ShowSummary({});
  if (!FDevManager) FDevManager = std::make_unique<devicelib::TPortableDeviceManager>();
  LoadDevices();
}

void TMainForm::DevicesArrivedOrLeft() {
  if (!FDevManager) return;
  // A scan or a copy is using the device: the list follows once it has ended.
  if (FBusy) {
    FDevicesChanged = true;
    return;
  }
  RunHandler([this] {
    const std::u16string current = FDevice ? FDevice->DeviceID() : std::u16string();
    FDevManager->Refresh();
    const devicelib::TDeviceList& list = FDevManager->DeviceList();
    std::int32_t kept = -1;
    for (std::int32_t i = 0; i < list.Count(); ++i)
      if (!current.empty() && list.Strings(i) == current) kept = i;
    // The device shown has left (or none was shown): as "Reload devices" does.
    if (kept < 0) {
      LoadDevices();
      return;
    }
    // The device shown is still there: the list around it changes, its tree and files stay.
    const QSignalBlocker quiet(lbDevices);
    lbDevices->clear();
    for (std::int32_t i = 0; i < list.Count(); ++i) lbDevices->addItem(ToQString(list.Objects(i).FriendlyName));
    lbDevices->setCurrentRow(kept);
  });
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
  laManu->setText(ToQString(FDevice->Manufacturer()));
  laType->setText(ToQString(FDevice->DeviceTypeAsString()));
  laDesc->setText(ToQString(FDevice->Description()));
  laPower->setText(ToQString(FDevice->PowerSourceAsString()) + QStringLiteral(" (%1%)").arg(FDevice->PowerLevel()));
  laFirmware->setText(ToQString(FDevice->Firmware()));
}

void TMainForm::ForgetDevice() {
  FDevice = nullptr;
  tvObjects->clear();
  lvFiles->clear();
  // No row is left to copy, also when opening the next device fails.
  btnCopy->setEnabled(false);
}

bool TMainForm::ReportLostDevice(HRESULT AResult) {
  if (!IsLostDevice(AResult)) return false;
  const QString name = gbDevice->title();
  ForgetDevice();
  FDialogs->ShowMessage(this, QStringLiteral("\"%1\" is no longer connected.").arg(name));
  return true;
}

HRESULT TMainForm::ProbeDevice() const {
  // A device may answer for a folder it listed before without looking, but not for itself.
  const TPortableDeviceObject* device = FDevice && FDevice->Content() ? FDevice->Content()->DeviceObject() : nullptr;
  if (!device) return S_OK;
  platform::PropVariantHolder probe;
  return device->GetProperty(WPD_OBJECT_ID, probe.get());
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
  try {
    const TSteadyLabel steady(laStatus, gbDevice);
    // A scan that fails part way shows what it found; the result is not needed here.
    content->Refresh([this](std::int32_t index, std::u16string_view id) { ShowScanProgress(index, id); });
  } catch (const TScanStopped&) {
    // The window is closing; the catalogue is left part way and nothing more is shown of it.
    FStopScan = false;
    ForgetDevice();
    return;
  }

  // Only the filling is hidden: the scan lets the window repaint, and a view whose redrawing is
  // suspended would vanish from it, frame and all.
  TNoRedraw noRedraw(tvObjects);

  if (TPortableDeviceObject* deviceObject = content->DeviceObject()) {
    auto* top = new QTreeWidgetItem(tvObjects, {ToQString(deviceObject->DisplayName())});
    top->setData(0, IndexRole, 0);
    AddFolderNodes(top, *deviceObject);
    tvObjects->expandItem(top);
  }
  laStatus->setText(QStringLiteral("%1 objects found").arg(content->ObjectCount()));
}

void TMainForm::ShowScanProgress(std::int32_t AIndex, std::u16string_view /*AObjectID*/) {
  if (FStopScan) throw TScanStopped();
  if (AIndex % 10 != 0) return;
  const auto now = FClock();
  if (AIndex >= ScanCountsAlwaysShown && now - FCountShownAt < ScanCountInterval) return;
  laStatus->setText(QStringLiteral("%1 objects found").arg(AIndex));
  FCountShownAt = now;
  QCoreApplication::processEvents();
  if (FStopScan) throw TScanStopped();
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
  ShowSummary({});
  if (QTreeWidgetItem* node = tvObjects->currentItem(); node && node->isSelected()) ListFolderFiles(NodeIndex(node));
  btnCopy->setEnabled(false);
  paCopy->hide();
}

void TMainForm::ListFolderFiles(std::int32_t AIndex) {
  TWaitCursor wait;
  lvFiles->clear();
  const TPortableDeviceObject* folder = CatalogueObject(AIndex);
  if (!folder) return;
  // The catalogue remembers the device as it was; a device that went away since would give
  // rows without names, dates or sizes.
  if (ReportLostDevice(ProbeDevice())) return;

  TNoRedraw noRedraw(lvFiles);
  QList<QTreeWidgetItem*> rows;
  const TDeviceDateFormat dateFormat;
  for (std::int32_t i = 0; i < folder->ChildCount(); ++i) {
    const TPortableDeviceObject* child = folder->GetChild(i);
    if (!child) continue;
    // Read first: a child not read before gets its type and original name in the same request.
    const TPortableDeviceObject::TListedDetails details = child->ListedDetails();
    if (child->ObjectType() != devicelib::otFile) continue;
    QString caption = ToQString(child->OriginalName());
    if (caption.isEmpty())
      caption = IdentifierFileName(QString::fromUtf16(child->ObjectID().data(), child->ObjectID().size()));
    const fileutils::TDateTime modified = details.Modified;
    const std::int64_t size = details.Size;
    rows.append(
        new TFileRow({caption, dateFormat.Text(modified), FormatFileSize(size)}, child->Index(), modified, size));
  }
  // Added unsorted, then put in the order of the column the user chose, if any.
  lvFiles->setSortingEnabled(false);
  lvFiles->addTopLevelItems(rows);
  lvFiles->setSortingEnabled(true);
}

void TMainForm::lvFilesClick() {
  ShowSummary({});
  UpdateCopyButton();
}

void TMainForm::lvFilesSelectAll() {
  if (!lvFiles->isEnabled()) return;
  lvFiles->setFocus();
  lvFiles->selectAll();
}

void TMainForm::UpdateCopyButton() {
  if (FBusy) return;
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
// Errors

void TMainForm::RunHandler(const std::function<void()>& AHandler) {
  try {
    AHandler();
  } catch (const std::exception& error) {
    FDialogs->ShowMessage(this, ErrorText(error));
  }
}

}  // namespace ferrant
