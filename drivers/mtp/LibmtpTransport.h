// The transport over libmtp, for devices on a real (or emulated) USB bus.
#pragma once

#include <libmtp.h>

#include "drivers/mtp/MtpTransport.h"
#include "drivers/mtp/MtpUsb.h"

namespace drivers::mtp {

// Once per process, before any other libmtp call.
void InitLibmtp();

// The device libmtp detected at raw's bus address, with what sysfs said about it then.
class LibmtpLink : public MtpLink {
 public:
  LibmtpLink(const LIBMTP_raw_device_t& raw, UsbFacts facts) : raw_(raw), facts_(std::move(facts)) {}

  std::unique_ptr<MtpTransport> Open() override;
  bool StillAttached() const override;
  bool HeldByAnotherProgram() const override;
  std::string HoldingProgram() const override;

 private:
  LIBMTP_raw_device_t raw_;
  UsbFacts facts_;
};

}  // namespace drivers::mtp
