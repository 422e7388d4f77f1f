// The copy program: one window over the attached portable devices.
#include <QApplication>

#include "copywindow/FerrantMain.h"
#include "drivers/DriverTable.h"
#include "platform/ComRuntime.h"
#include "wpd/service/ServiceContext.h"

namespace {

// The window's thread is a single-threaded apartment for as long as the program runs.
class TComApartment {
 public:
  TComApartment() : FResult(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~TComApartment() {
    if (SUCCEEDED(FResult)) CoUninitialize();
  }
  TComApartment(const TComApartment&) = delete;
  TComApartment& operator=(const TComApartment&) = delete;

 private:
  HRESULT FResult;
};

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  wpd::service::ServiceContext::Current().Registry().SetSources(drivers::StandardSources({.watch = true}));
  TComApartment apartment;
  ferrant::TMainForm mainForm;
  // News of devices that arrive or leave comes on a thread of the service; the window follows
  // it on its own thread. The news stops before the window goes.
  auto& registry = wpd::service::ServiceContext::Current().Registry();
  registry.SetChangeListener([&mainForm] {
    QMetaObject::invokeMethod(
        &mainForm, [&mainForm] { mainForm.DevicesArrivedOrLeft(); }, Qt::QueuedConnection);
  });
  mainForm.show();
  const int result = QApplication::exec();
  registry.SetChangeListener(nullptr);
  return result;
}
