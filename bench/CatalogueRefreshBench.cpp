// The device library's catalogue refresh as a whole process, timed from outside by
// bench/ProcessBench: the first device the service finds is opened and its catalogue refreshed.
//
//   WPD_DEVICE_PATH=DIRECTORY CatalogueRefreshBench
//
// Prints the number of objects in the catalogue.
#include <cstdio>
#include <exception>

#include "devicelib/PortableDeviceUtils.h"
#include "drivers/DriverTable.h"
#include "wpd/service/ServiceContext.h"

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  wpd::service::ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  int status = 0;
  try {
    devicelib::TPortableDeviceManager manager;
    devicelib::TPortableDevice* device = manager.GetDevice(0);
    if (!device) {
      std::fprintf(stderr, "no device\n");
      status = 1;
    } else {
      devicelib::TPortableDeviceContent* content = device->Content();
      content->Refresh();
      std::printf("%d objects\n", content->ObjectCount());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  CoUninitialize();
  return status;
}
