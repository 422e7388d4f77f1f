#include "drivers/folder/DeviceWatcher.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "platform/FileIo.h"

namespace drivers::folder {
namespace {

using Clock = std::chrono::steady_clock;

// Changes come in bursts (a desktop mounts every partition of a card, a phone shows up as a
// USB device and then as a desktop mount): one report after a short quiet moment, and one more
// a while after a USB device arrived or left, when the desktop has mounted or dropped it.
constexpr auto kQuiet = std::chrono::milliseconds(150);
constexpr auto kDesktopLag = std::chrono::seconds(3);

// A report that is not due at all.
constexpr Clock::time_point kNever = Clock::time_point::max();

int MillisecondsUntil(Clock::time_point next) {
  if (next == kNever) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

DeviceWatcher::DeviceWatcher(const std::filesystem::path& mountTable, bool usb, std::function<void()> changed)
    : changed_(std::move(changed)) {
  stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) throw std::system_error(errno, std::generic_category(), "eventfd");
  mounts_.Reset(::open(mountTable.c_str(), O_RDONLY | O_CLOEXEC));
  if (usb && (udev_ = udev_new())) {
    // Without udev's daemon (a container) the kernel's own events still tell of USB devices.
    const char* from = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    monitor_ = udev_monitor_new_from_netlink(udev_, from);
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
                     udev_monitor_enable_receiving(monitor_) < 0)) {
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
  }
  thread_ = std::thread([this] { Run(); });
}

DeviceWatcher::~DeviceWatcher() {
  // Adding to an eventfd only fails when its counter is full, and then the thread wakes anyway.
  const std::uint64_t one = 1;
  std::size_t written = 0;
  (void)platform::WriteAll(stop_.get(), &one, sizeof one, written);
  thread_.join();
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

void DeviceWatcher::Run() {
  Clock::time_point report = kNever, lateReport = kNever;
  int mounts = mounts_.get();
  int usb = monitor_ ? udev_monitor_get_fd(monitor_) : -1;
  for (;;) {
    // A negative descriptor is skipped by poll.
    pollfd fds[3] = {{stop_.get(), POLLIN, 0}, {mounts, POLLPRI, 0}, {usb, POLLIN, 0}};
    const int ready = ::poll(fds, 3, MillisecondsUntil(std::min(report, lateReport)));
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    const Clock::time_point now = Clock::now();
    // The kernel marks a changed mount table with POLLERR | POLLPRI, once per change.
    if ((fds[1].revents & (POLLPRI | POLLERR)) && report == kNever) report = now + kQuiet;
    if (fds[1].revents & POLLNVAL) mounts = -1;
    if (fds[2].revents & (POLLNVAL | POLLHUP)) usb = -1;
    if (fds[2].revents & (POLLIN | POLLERR)) {
      // Reading takes the event, or the error the socket holds, off it.
      if (udev_device* device = udev_monitor_receive_device(monitor_)) udev_device_unref(device);
      if (report == kNever) report = now + kQuiet;
      lateReport = now + kDesktopLag;
    }
    if (now >= report) {
      report = kNever;
      changed_();
    }
    if (now >= lateReport) {
      lateReport = kNever;
      changed_();
    }
  }
}

}  // namespace drivers::folder
