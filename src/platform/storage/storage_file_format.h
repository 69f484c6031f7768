// The file a file-backed storage is kept in: its class and its named streams.
//
//   8 bytes   "OVTSTG\r\n"
//   4 bytes   format version, 1
//   16 bytes  the storage's class identifier
//   4 bytes   number of streams
//   per stream: 4 bytes name length n (UTF-16 units), 2n bytes name (UTF-16LE),
//               8 bytes size s, s bytes content
// Numbers are little-endian.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/storage/storage_streams.h"

namespace ovt::platform {

// Names compare without regard to ASCII case, as storages compare them.
struct StorageNameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};
using StorageElements = std::map<std::u16string, std::shared_ptr<StreamBytes>, StorageNameLess>;

std::vector<uint8_t> EncodeStorageFile(const CLSID& clsid, const StorageElements& elements);
// False when `bytes` is not a storage file of this format.
bool DecodeStorageFile(const std::vector<uint8_t>& bytes, CLSID* clsid, StorageElements* elements);

}  // namespace ovt::platform
