// The service speaks the drivers' vocabulary (values, property sets, the driver interface)
// by their short names.
#pragma once

#include "wpd/driver/DeviceDriver.h"

namespace wpd::service {
using namespace wpd::driver;
}  // namespace wpd::service
