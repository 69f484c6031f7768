// The stream and storage objects behind ovt/storage.h, and what they share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ovt/storage.h"

namespace ovt::platform {

// The bytes of one stream of a storage. A storage and the streams opened on
// its elements share this record.
struct StreamBytes {
    std::vector<uint8_t> bytes;
    bool open = false;  // a stream of a storage is open at most once at a time
};

// What the streams of one storage share with it: whether it still exists
// (streams of a released storage refuse every call) and whether anything in
// it changed since it was last written.
struct StorageLink {
    bool alive = true;
    bool modified = false;
};

// A stream over `bytes`. `link` is null for a stream of its own; `name` is
// what Stat reports; `writable` follows the access the stream was opened for.
HRESULT MakeMemoryStream(std::shared_ptr<StreamBytes> bytes, std::shared_ptr<StorageLink> link,
                         std::u16string name, DWORD mode, IStream** stream);

// A copy of `name` in task memory for STATSTG (null for an empty name).
LPOLESTR CopyStatName(const std::u16string& name);

// Whether the access bits of `mode` allow writing.
inline bool ModeWrites(DWORD mode) {
    return (mode & 3) == STGM_WRITE || (mode & 3) == STGM_READWRITE;
}

// Where a seek by `move` from `origin` lands for a stream at `position`.
// `sizeOf(int64_t*)` is asked for the stream's size only when the origin is
// its end, and its failure is the seek's. STG_E_INVALIDFUNCTION for an unknown
// origin or a target before the start.
template <class SizeOf>
HRESULT SeekTarget(DWORD origin, int64_t move, uint64_t position, SizeOf sizeOf, uint64_t* target) {
    int64_t base = 0;
    switch (origin) {
        case STREAM_SEEK_SET:
            break;
        case STREAM_SEEK_CUR:
            base = static_cast<int64_t>(position);
            break;
        case STREAM_SEEK_END:
            if (HRESULT hr = sizeOf(&base); FAILED(hr)) return hr;
            break;
        default:
            return STG_E_INVALIDFUNCTION;
    }
    const int64_t landed = base + move;
    if (landed < 0) return STG_E_INVALIDFUNCTION;
    *target = static_cast<uint64_t>(landed);
    return S_OK;
}

// A storage in memory; with a non-empty `path`, the storage of that file.
HRESULT MakeStorage(std::string path, DWORD mode, bool readExisting, IStorage** storage);

}  // namespace ovt::platform
