// Structured storage: byte streams and storages that hold named streams.
//
// A stream is a seekable sequence of bytes; a storage is a set of streams,
// each known by its name. Streams live over memory or over a file; a storage
// lives in memory or in one file that it writes when it is committed.
//
//     IStream* stream = nullptr;
//     CreateMemoryStream(nullptr, 0, &stream);
//     control->Save(stream, TRUE);          // IPersistStreamInit
//     LARGE_INTEGER start{0};
//     stream->Seek(start, STREAM_SEEK_SET, nullptr);
//     other->Load(stream);
//     stream->Release();
#pragma once

#include "ovt/unknwn.h"

struct LARGE_INTEGER {
    LONGLONG QuadPart;
};
struct ULARGE_INTEGER {
    ULONGLONG QuadPart;
};

// 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Access, sharing and creation flags of streams and storages.
constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr DWORD STGM_DIRECT = 0x00000000;
constexpr DWORD STGM_TRANSACTED = 0x00010000;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STGM_FAILIFTHERE = 0x00000000;

// Element types of STATSTG.
constexpr DWORD STGTY_STORAGE = 1;
constexpr DWORD STGTY_STREAM = 2;

// Seek origins.
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

// Stat flags: STATFLAG_NONAME leaves pwcsName null.
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;

// Commit flags.
constexpr DWORD STGC_DEFAULT = 0;

constexpr HRESULT STG_E_INVALIDFLAG = MakeResult(0x800300FF);
constexpr HRESULT STG_E_REVERTED = MakeResult(0x80030102);
constexpr HRESULT STG_E_INVALIDHEADER = MakeResult(0x800300FB);

// What Stat tells of a stream or storage. pwcsName is task memory that the
// caller frees with CoTaskMemFree.
struct STATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

struct ISequentialStream : IUnknown {
    // Reads up to `size` bytes; fewer (and S_OK) at the end of the stream.
    virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
    virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISequentialStream)
};

struct IStream : ISequentialStream {
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
    virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                           ULARGE_INTEGER* written) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD lockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD lockType) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
    virtual HRESULT Clone(IStream** copy) = 0;
    OVT_INTERFACE_DESTRUCTOR(IStream)
};

struct IEnumSTATSTG;
using SNB = LPOLESTR*;

struct IStorage : IUnknown {
    virtual HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                 IStream** stream) = 0;
    virtual HRESULT OpenStream(const OLECHAR* name, void* reserved1, DWORD mode, DWORD reserved2,
                               IStream** stream) = 0;
    virtual HRESULT CreateStorage(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                  IStorage** storage) = 0;
    virtual HRESULT OpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude,
                                DWORD reserved, IStorage** storage) = 0;
    virtual HRESULT CopyTo(DWORD excludeCount, const IID* exclude, SNB excludeNames,
                           IStorage* target) = 0;
    virtual HRESULT MoveElementTo(const OLECHAR* name, IStorage* target, const OLECHAR* newName,
                                  DWORD flags) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                                 IEnumSTATSTG** elements) = 0;
    virtual HRESULT DestroyElement(const OLECHAR* name) = 0;
    virtual HRESULT RenameElement(const OLECHAR* oldName, const OLECHAR* newName) = 0;
    virtual HRESULT SetElementTimes(const OLECHAR* name, const FILETIME* created,
                                    const FILETIME* accessed, const FILETIME* modified) = 0;
    virtual HRESULT SetClass(REFCLSID clsid) = 0;
    virtual HRESULT SetStateBits(DWORD bits, DWORD mask) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
    OVT_INTERFACE_DESTRUCTOR(IStorage)
};

inline constexpr IID IID_ISequentialStream = {
    0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
inline constexpr IID IID_IStream = {
    0x0000000c, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IStorage = {
    0x0000000b, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A stream over memory, starting with a copy of `size` bytes at `bytes`
// (none when `bytes` is null), positioned at its start. It grows as it is
// written; Clone gives a second position over the same bytes.
HRESULT CreateMemoryStream(const void* bytes, ULONG size, IStream** stream);

// A stream over a file. STGM_CREATE makes the file anew (mode 0600) or
// empties an existing one; without it the file must exist. STGM_READ opens
// it for reading only; STGM_WRITE or STGM_READWRITE allow writing.
HRESULT CreateFileStream(const char* path, DWORD mode, IStream** stream);

// A storage in memory. Streams in it are made and opened with
// STGM_SHARE_EXCLUSIVE, and one stream is open at most once at a time.
HRESULT CreateMemoryStorage(IStorage** storage);

// A storage kept in one file (mode 0600). Its streams are held in memory
// while it is open; Commit writes them all to the file, replacing it
// atomically, and so does the last Release of a storage opened for writing
// whose content changed since it was last written. CreateFileStorage starts
// empty (the file is written at the first Commit); OpenFileStorage reads an
// existing file (STG_E_FILENOTFOUND when there is none).
HRESULT CreateFileStorage(const char* path, DWORD mode, IStorage** storage);
HRESULT OpenFileStorage(const char* path, DWORD mode, IStorage** storage);
