// The objects a device hands out, each made over the session it belongs to.
#pragma once

#include "wpd/service/ServiceSupport.h"

namespace wpd::service {

ComPtr<IPortableDeviceContent2> MakeContent(SessionPtr session);
ComPtr<IPortableDeviceCapabilities> MakeCapabilities(SessionPtr session);
ComPtr<IPortableDeviceProperties> MakeProperties(SessionPtr session);
ComPtr<IPortableDeviceResources> MakeResources(SessionPtr session);
ComPtr<IEnumPortableDeviceObjectIDs> MakeObjectEnumerator(SessionPtr session, std::u16string parentId,
                                                          std::vector<std::u16string> children);

// A stream over the data of one resource, read front to back.
ComPtr<IPortableDeviceDataStream> MakeReadStream(SessionPtr session, std::u16string objectId,
                                                 std::unique_ptr<DataReader> reader);
// A stream that writes a new object, resource or update; nothing exists before its Commit.
// objectId is the object the stream belongs to for fault injection (for a new object, its
// parent); after Commit, GetObjectID names the object the writer reports.
ComPtr<IPortableDeviceDataStream> MakeWriteStream(SessionPtr session, std::u16string objectId,
                                                  std::unique_ptr<DataWriter> writer);

}  // namespace wpd::service
