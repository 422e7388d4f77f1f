#include "drivers/mtp/LibmtpTransport.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "drivers/mtp/MtpMapping.h"

namespace drivers::mtp {
namespace {

// A string libmtp hands out (malloc'd) as an owned std::string.
std::string Take(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

MtpObject ObjectOf(const LIBMTP_file_t& file) {
  MtpObject object;
  object.handle = file.item_id;
  object.parent = file.parent_id;
  object.storage = file.storage_id;
  object.name = file.filename ? file.filename : "";
  object.size = file.filesize;
  object.modified = file.modificationdate;
  object.type = file.filetype;
  return object;
}

class LibmtpTransport : public MtpTransport {
 public:
  explicit LibmtpTransport(LIBMTP_mtpdevice_t* device) : device_(device) {}
  ~LibmtpTransport() override { LIBMTP_Release_Device(device_); }
  LibmtpTransport(const LibmtpTransport&) = delete;
  LibmtpTransport& operator=(const LibmtpTransport&) = delete;

  MtpDeviceInfo ReadDeviceInfo() override {
    MtpDeviceInfo info;
    info.friendlyName = Take(LIBMTP_Get_Friendlyname(device_));
    info.manufacturer = Take(LIBMTP_Get_Manufacturername(device_));
    info.model = Take(LIBMTP_Get_Modelname(device_));
    info.serial = Take(LIBMTP_Get_Serialnumber(device_));
    info.version = Take(LIBMTP_Get_Deviceversion(device_));
    uint8_t maximum = 0, current = 0;
    if (LIBMTP_Get_Batterylevel(device_, &maximum, &current) == 0 && maximum > 0)
      info.batteryPercent = current * 100ul / maximum;
    info.canMove = LIBMTP_Check_Capability(device_, LIBMTP_DEVICECAP_MoveObject) != 0;
    info.canReadPartially = LIBMTP_Check_Capability(device_, LIBMTP_DEVICECAP_GetPartialObject) != 0;
    return info;
  }

  bool ReadStorages(std::vector<MtpStorage>& storages) override {
    storages.clear();
    LIBMTP_Clear_Errorstack(device_);
    if (LIBMTP_Get_Storage(device_, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0) return false;
    for (LIBMTP_devicestorage_t* s = device_->storage; s; s = s->next) {
      MtpStorage storage;
      storage.id = s->id;
      storage.type = s->StorageType;
      storage.access = s->AccessCapability;
      storage.capacity = s->MaxCapacity;
      storage.free = s->FreeSpaceInBytes;
      storage.description = s->StorageDescription ? s->StorageDescription : "";
      storage.volume = s->VolumeIdentifier ? s->VolumeIdentifier : "";
      storages.push_back(std::move(storage));
    }
    return true;
  }

  bool List(std::uint32_t storage, std::uint32_t parent, std::vector<MtpObject>& objects) override {
    objects.clear();
    LIBMTP_Clear_Errorstack(device_);
    LIBMTP_file_t* files = LIBMTP_Get_Files_And_Folders(device_, storage, parent);
    // An empty folder and a failed listing both give nothing; the error stack tells them apart.
    if (!files && HasFailure()) return false;
    for (LIBMTP_file_t* file = files; file;) {
      objects.push_back(ObjectOf(*file));
      LIBMTP_file_t* next = file->next;
      LIBMTP_destroy_file_t(file);
      file = next;
    }
    return true;
  }

  bool Describe(std::uint32_t handle, MtpObject& object) override {
    LIBMTP_Clear_Errorstack(device_);
    LIBMTP_file_t* file = LIBMTP_Get_Filemetadata(device_, handle);
    if (!file) return false;
    object = ObjectOf(*file);
    object.handle = handle;
    LIBMTP_destroy_file_t(file);
    return true;
  }

  bool ReadPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                std::vector<unsigned char>& data) override {
    data.clear();
    unsigned char* bytes = nullptr;
    unsigned int got = 0;
    LIBMTP_Clear_Errorstack(device_);
    const int result = LIBMTP_GetPartialObject(device_, handle, offset, length, &bytes, &got);
    if (result == 0 && bytes) data.assign(bytes, bytes + std::min(got, length));
    std::free(bytes);
    return result == 0;
  }

  bool ReadWhole(std::uint32_t handle, const DataSink& sink) override {
    LIBMTP_Clear_Errorstack(device_);
    const auto put = [](void*, void* priv, uint32_t length, unsigned char* data, uint32_t* taken) -> uint16_t {
      return (*static_cast<const DataSink*>(priv))(data, length, *taken) ? LIBMTP_HANDLER_RETURN_OK
                                                                         : LIBMTP_HANDLER_RETURN_CANCEL;
    };
    return LIBMTP_Get_File_To_Handler(device_, handle, put, const_cast<DataSink*>(&sink), nullptr, nullptr) == 0;
  }

  bool Send(int fd, const MtpObject& object, std::uint32_t& handle) override {
    LIBMTP_file_t* file = LIBMTP_new_file_t();
    file->filename = ::strdup(object.name.c_str());
    file->filesize = object.size;
    file->parent_id = object.parent;
    file->storage_id = object.storage;
    file->filetype = object.type;
    file->modificationdate = object.modified;
    LIBMTP_Clear_Errorstack(device_);
    const bool sent = LIBMTP_Send_File_From_File_Descriptor(device_, fd, file, nullptr, nullptr) == 0;
    handle = file->item_id;
    LIBMTP_destroy_file_t(file);
    return sent;
  }

  bool Delete(std::uint32_t handle) override {
    LIBMTP_Clear_Errorstack(device_);
    return LIBMTP_Delete_Object(device_, handle) == 0;
  }

  bool Move(std::uint32_t handle, std::uint32_t storage, std::uint32_t parent) override {
    LIBMTP_Clear_Errorstack(device_);
    return LIBMTP_Move_Object(device_, handle, storage, parent) == 0;
  }

  bool Rename(std::uint32_t handle, const std::string& name) override {
    LIBMTP_Clear_Errorstack(device_);
    std::string copy = name;
    return LIBMTP_Set_Object_Filename(device_, handle, copy.data()) == 0;
  }

  std::uint32_t CreateFolder(const std::string& name, std::uint32_t parent, std::uint32_t storage) override {
    LIBMTP_Clear_Errorstack(device_);
    std::string copy = name;
    return LIBMTP_Create_Folder(device_, copy.data(), parent, storage);
  }

  bool HasFailure() const override { return LIBMTP_Get_Errorstack(device_) != nullptr; }

  MtpFailure TakeFailure() override {
    MtpFailure failure;
    for (LIBMTP_error_t* e = LIBMTP_Get_Errorstack(device_); e; e = e->next) {
      if (e->errornumber == LIBMTP_ERROR_STORAGE_FULL) failure.storageFull = true;
      if (e->errornumber == LIBMTP_ERROR_CANCELLED) failure.cancelled = true;
      if (e->errornumber == LIBMTP_ERROR_USB_LAYER || e->errornumber == LIBMTP_ERROR_NO_DEVICE_ATTACHED)
        failure.transferFailed = true;
      if (const auto code = PtpCodeOfErrorText(e->error_text); code && !failure.ptp) failure.ptp = code;
    }
    if (failure.ptp == kPtpIoError) failure.transferFailed = true;
    LIBMTP_Clear_Errorstack(device_);
    return failure;
  }

  bool ReadEventAsync(MtpEventCallback callback, void* data) override {
    return LIBMTP_Read_Event_Async(device_, callback, data) == 0;
  }

  void HandleEvents(int milliseconds) override {
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    int completed = 0;
    LIBMTP_Handle_Events_Timeout_Completed(&wait, &completed);
  }

 private:
  LIBMTP_mtpdevice_t* device_;
};

}  // namespace

void InitLibmtp() {
  static std::once_flag once;
  std::call_once(once, [] {
    LIBMTP_Init();
    LIBMTP_Set_Debug(0);
  });
}

std::unique_ptr<MtpTransport> LibmtpLink::Open() {
  InitLibmtp();
  LIBMTP_raw_device_t raw = raw_;
  LIBMTP_mtpdevice_t* device = LIBMTP_Open_Raw_Device_Uncached(&raw);
  if (!device) return nullptr;
  return std::make_unique<LibmtpTransport>(device);
}

bool LibmtpLink::StillAttached() const {
  UsbFacts now;
  return ReadUsbFacts(raw_.bus_location, raw_.devnum, now) && now.vendorId == facts_.vendorId &&
         now.productId == facts_.productId && now.serial == facts_.serial;
}

bool LibmtpLink::HeldByAnotherProgram() const { return ClaimedFromUserSpace(facts_.name); }

std::string LibmtpLink::HoldingProgram() const { return ProgramHolding(UsbDeviceNode(raw_.bus_location, raw_.devnum)); }

}  // namespace drivers::mtp
