// Copying a device's data stream into a local file.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "fileutils/FileUtils.h"
#include "platform/CodedError.h"
#include "platform/FileIo.h"
#include "platform/StagedFile.h"

namespace fileutils {

// A failed copy: the text to show and the code behind it: a Win32 error code for a failure of
// the local file, the stream's result for a failed read, 0 for a stream that ended too early.
class EFileCopyError : public platform::CodedError<DWORD> {
 public:
  using CodedError::CodedError;
};

// A copy stopped by its caller: "The copy was stopped", ERROR_CANCELLED.
class EFileCopyCancelled : public EFileCopyError {
 public:
  EFileCopyCancelled();
};

// Told the bytes of the file written so far, after every buffer written; returns false to stop
// the copy there.
using TCopyProgress = std::function<bool(std::int64_t ABytesWritten)>;

// Writes the record's whole stream to AFileName and gives the file the record's last-write
// time. The data goes to a temporary file beside the target, which replaces the target only
// once data and time stamp are in place; after a failure no partial file is left and an earlier
// file of that name is untouched. The stream is read until it ends; one that ends before
// FileSize bytes arrived is a read error. Raises EFileCopyError with "Cannot create file
// "<path>". <reason>", "Stream read error", "Stream write error" or the system's text for a
// failure to apply the time stamp. The record keeps its stream in every case. AProgress, when
// given, is told after every buffer; when it asks to stop, the copy raises EFileCopyCancelled
// and leaves nothing behind, like any other failure.
void CopyStreamToFile(TFileData& AFileData, const std::u16string& AFileName, const TCopyProgress& AProgress = {});

// The copy buffer when the stream's source recommends none, and the largest buffer taken
// whatever the source recommends (the size comes from the device).
constexpr std::uint32_t DefaultCopyBufferSize = 512 * 1024;
constexpr std::uint32_t MaxCopyBufferSize = 16 * 1024 * 1024;

// The buffer for a copy from a source that recommends ARecommended bytes (0 = none).
constexpr std::uint32_t CopyBufferSize(std::uint32_t ARecommended) {
  return ARecommended == 0 ? DefaultCopyBufferSize
                           : (ARecommended < MaxCopyBufferSize ? ARecommended : MaxCopyBufferSize);
}

// A local file staged in the target's folder, which takes the target's name only on Commit.
// Until then an earlier file of that name stays as it was; a file that is never committed
// leaves nothing behind. Every step returns 0 or the Win32 error code of the failure.
class TReplacingFile {
 public:
  // Fails before any data is written for a name that can never be created: a folder of that
  // name, a name too long for the file system, a folder that cannot be written.
  DWORD Create(const std::u16string& ATargetName);
  // Writes the whole buffer unless the system refuses; AWritten receives what was written.
  DWORD Write(const void* ABuffer, std::uint32_t ASize, std::uint32_t& AWritten);
  // Flushes the data to disk.
  DWORD Flush();
  // Gives the file the stamps: the last-write time only, or with SetAll the access time too
  // (Linux keeps no creation time).
  DWORD SetTimestamps(const TFileTimestamps& ATimeStamps, bool SetAll);
  // Flushes the data and puts the file in the target's place.
  DWORD Commit();
  // Removes the file.
  void Discard() { FFile.Discard(); }

 private:
  platform::StagedFile FFile;
  platform::WriteBehind FWriteBehind;
};

}  // namespace fileutils
