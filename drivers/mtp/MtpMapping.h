// What an MTP device says, in WPD terms: object formats, content types, dates, names and the
// identifiers the driver hands out. Pure functions, usable without a device.
#pragma once

#include <libmtp.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "wpd/PortableDeviceDefs.h"
#include "wpd/driver/DeviceDriver.h"

namespace drivers::mtp {

// --- formats
// The WPD format of an MTP object format code: {cccc0000-AE6C-4804-98BA-C57B46965FE7}.
GUID FormatGuidOfCode(std::uint16_t code);
// The MTP code of a WPD format: the code inside a GUID of that form, or the code of the nearest
// MTP format for the few WPD formats outside it (M4A, 3GP and 3G2 audio, icons). Nothing for a
// GUID that names no format.
std::optional<std::uint16_t> FormatCodeOfGuid(const GUID& format);

// libmtp reports and takes formats as its own file types; these follow the MTP codes.
std::uint16_t FormatCodeOfFileType(LIBMTP_filetype_t type);
// LIBMTP_FILETYPE_UNKNOWN for a code libmtp has no type for.
LIBMTP_filetype_t FileTypeOfFormatCode(std::uint16_t code);
GUID FormatOfFileType(LIBMTP_filetype_t type);
// The file type a new object is sent as: its WPD format when the client gave a specific one,
// otherwise what the name's extension says.
LIBMTP_filetype_t FileTypeForNewObject(const GUID* format, std::string_view name);

// The WPD content type of an object: by its file type, or by its name's extension when the
// device calls the format undefined (as many devices do for every file).
GUID ContentTypeOf(LIBMTP_filetype_t type, std::string_view name);

// --- dates: MTP times are moments (POSIX time); WPD dates are OLE dates in local time.
DATE OleDateOfTime(std::time_t time);
std::time_t TimeOfOleDate(DATE date);

// --- names
// A name from the device as text for people: bytes that are not UTF-8 become U+FFFD; null is "".
std::u16string NameFromDevice(const char* utf8);
// A name from a client for a new or renamed object, as the UTF-8 to send. False for a name no
// folder can hold: empty, ".", "..", with "/" or NUL, broken UTF-16, or longer than the 254
// characters an MTP string can carry.
bool NameToDevice(std::u16string_view name, std::string& utf8);

// --- sizes: libmtp reports 64 bits; a client may announce a new object's size in any integer
// type. Nothing for a missing, negative or non-integer value.
std::optional<std::uint64_t> AnnouncedSize(const wpd::driver::Value* value);

// --- failures
// The PTP response code inside a libmtp error text ("PTP Layer error 2005: ..."), 0x2005 for
// libmtp's own refusal of an operation the device lacks, or nothing.
std::optional<std::uint16_t> PtpCodeOfErrorText(const char* text);
// The Windows code of a failure the device answered with a PTP response code.
HRESULT ResultOfPtpCode(std::uint16_t code);

// --- identifiers: "DEVICE", "s" + storage id, "o" + object handle, both as 8 hex digits.
enum class ObjectKind { Device, Storage, Object };
struct ObjectRef {
  ObjectKind kind = ObjectKind::Device;
  std::uint32_t id = 0;  // storage id or object handle
};
std::u16string StorageObjectId(std::uint32_t storageId);
std::u16string ObjectIdOfHandle(std::uint32_t handle);
// False for an identifier this driver never hands out.
bool ParseObjectId(std::u16string_view id, ObjectRef& ref);

}  // namespace drivers::mtp
