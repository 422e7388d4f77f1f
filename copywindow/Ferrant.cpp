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
  wpd::service::ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  TComApartment apartment;
  ferrant::TMainForm mainForm;
  mainForm.show();
  return QApplication::exec();
}
