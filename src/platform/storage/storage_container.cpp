// Storages: named streams in memory, optionally kept in one file.
#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "ovt/text.h"
#include "platform/com/simple_object.h"
#include "platform/storage/storage_file_format.h"
#include "platform/storage/storage_streams.h"
#include "platform/system/file_io.h"

namespace ovt::platform {

namespace {

constexpr size_t kMaxNameLength = 31;
// 2 GiB, given to ReadWholeFile as its limit. The shift is done in size_t because the same shift
// of a plain int would not fit.
constexpr size_t kMaxFileSize = size_t{1} << 31;

// Counts UTF-16 units, so a surrogate pair counts as two: 31 units pass, 32 fail. An empty name
// and the four reserved characters are refused as well.
HRESULT CheckName(const OLECHAR* name) {
    if (name == nullptr) return STG_E_INVALIDPOINTER;
    size_t n = 0;
    for (const OLECHAR* p = name; *p != 0; ++p, ++n) {
        if (*p == u'\\' || *p == u'/' || *p == u':' || *p == u'!') return STG_E_INVALIDNAME;
    }
    return n == 0 || n > kMaxNameLength ? STG_E_INVALIDNAME : S_OK;
}

HRESULT ReadStorageFile(const std::string& path, std::vector<uint8_t>* bytes) {
    switch (ReadWholeFile(path, kMaxFileSize, false, bytes)) {
        case WholeFileRead::kDone:
            return S_OK;
        case WholeFileRead::kMissing:
            return STG_E_FILENOTFOUND;
        case WholeFileRead::kNotOpened:
            return STG_E_ACCESSDENIED;
        case WholeFileRead::kNotRegular:
        case WholeFileRead::kFailed:
            break;
    }
    return STG_E_READFAULT;
}

// Replaces the storage file whole (see ReplaceFileContents).
HRESULT ReplaceFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Read only when the failing step was creating the file, to tell a full disk from a refused
    // one. A failure while writing is reported as a write fault whatever its cause.
    int createError = 0;
    switch (ReplaceFileContents(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                std::string(), &createError)) {
        case ReplaceStep::kDone:
            return S_OK;
        case ReplaceStep::kCreate:
            return createError == ENOSPC ? STG_E_MEDIUMFULL : STG_E_ACCESSDENIED;
        case ReplaceStep::kWrite:
            break;
    }
    return STG_E_WRITEFAULT;
}

// Holds the named streams in a map of shared byte buffers; an empty path_ means the storage lives
// in memory only. link_ is handed to the streams opened here and carries two facts: whether there
// are changes to write, and whether this storage still exists. Changes reach the file when Commit
// runs, either called directly or from the destructor, and the file is then written whole.
class Storage final : public platform::SimpleObject<IStorage, IID_IStorage> {
  public:
    Storage(std::string path, DWORD mode) : path_(std::move(path)), mode_(mode) {}

    // Kept apart from the constructor because reading can fail and the caller needs the HRESULT.
    // Without readExisting the disk is not touched.
    HRESULT Init(bool readExisting) {
        if (!readExisting) {
            link_->modified = !path_.empty();  // a new file is written even when empty
            return S_OK;
        }
        std::vector<uint8_t> bytes;
        HRESULT hr = ReadStorageFile(path_, &bytes);
        if (FAILED(hr)) return hr;
        return DecodeStorageFile(bytes, &clsid_, &elements_) ? S_OK : STG_E_INVALIDHEADER;
    }

    HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStream** stream) override {
        if (stream == nullptr) return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        if (HRESULT hr = CheckName(name); FAILED(hr)) return hr;
        // The masked bits must be exactly STGM_SHARE_EXCLUSIVE, so a mode that names no sharing at
        // all is refused too. A new stream must also be writable.
        if ((mode & 0x70) != STGM_SHARE_EXCLUSIVE || !ModeWrites(mode)) {
            return STG_E_INVALIDFLAG;
        }
        if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
        auto found = elements_.find(name);
        if (found != elements_.end()) {
            if ((mode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
            // Replacing a stream that is still open would leave its user writing to bytes no
            // longer in the map.
            if (found->second->open) return STG_E_ACCESSDENIED;
            // emplace does not overwrite an existing key, so the old entry has to go first. This
            // also renews the spelling: creating "DATA" over "Data" leaves the key "DATA".
            elements_.erase(found);
        }
        auto bytes = std::make_shared<StreamBytes>();
        elements_.emplace(name, bytes);
        link_->modified = true;
        // STGM_CREATE only matters for the lookup above and is not kept in the stream's mode.
        return MakeMemoryStream(bytes, link_, name, mode & ~STGM_CREATE, stream);
    }

    HRESULT OpenStream(const OLECHAR* name, void*, DWORD mode, DWORD, IStream** stream) override {
        if (stream == nullptr) return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        if (HRESULT hr = CheckName(name); FAILED(hr)) return hr;
        if ((mode & 0x70) != STGM_SHARE_EXCLUSIVE || (mode & STGM_CREATE) != 0) {
            return STG_E_INVALIDFLAG;
        }
        // A stream may be opened for reading in any storage, but for writing only in a writable
        // one.
        if (ModeWrites(mode) && !ModeWrites(mode_)) return STG_E_ACCESSDENIED;
        auto found = elements_.find(name);
        if (found == elements_.end()) return STG_E_FILENOTFOUND;
        if (found->second->open) return STG_E_ACCESSDENIED;
        // Passes the name as stored, not as asked for: names match without regard to case, so
        // opening "DATA" may give a stream named "Data".
        return MakeMemoryStream(found->second, link_, found->first, mode, stream);
    }

    HRESULT CreateStorage(const OLECHAR*, DWORD, DWORD, DWORD, IStorage**) override {
        return E_NOTIMPL;
    }
    HRESULT OpenStorage(const OLECHAR*, IStorage*, DWORD, SNB, DWORD, IStorage**) override {
        return E_NOTIMPL;
    }
    HRESULT CopyTo(DWORD, const IID*, SNB, IStorage*) override { return E_NOTIMPL; }
    HRESULT MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override {
        return E_NOTIMPL;
    }

    HRESULT Commit(DWORD) override {
        // A storage without a file, a read-only one and an unchanged one have nothing to write,
        // which counts as success.
        if (path_.empty() || !ModeWrites(mode_) || !link_->modified) return S_OK;
        // The map shares its buffers with the open streams, so what they have written so far is
        // included without closing them.
        HRESULT hr = ReplaceFile(path_, EncodeStorageFile(clsid_, elements_));
        // After a failure the mark stays set, so a later Commit or the destructor tries again.
        if (SUCCEEDED(hr)) link_->modified = false;
        return hr;
    }
    HRESULT Revert() override { return S_OK; }  // direct mode: nothing is pending

    HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG**) override { return E_NOTIMPL; }

    HRESULT DestroyElement(const OLECHAR* name) override {
        if (HRESULT hr = CheckName(name); FAILED(hr)) return hr;
        if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
        auto found = elements_.find(name);
        if (found == elements_.end()) return STG_E_FILENOTFOUND;
        // An open stream cannot be destroyed; it has to be released first.
        if (found->second->open) return STG_E_ACCESSDENIED;
        elements_.erase(found);
        link_->modified = true;
        return S_OK;
    }

    HRESULT RenameElement(const OLECHAR*, const OLECHAR*) override { return E_NOTIMPL; }
    HRESULT SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*,
                            const FILETIME*) override {
        return E_NOTIMPL;
    }
    HRESULT SetClass(REFCLSID clsid) override {
        if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
        clsid_ = clsid;
        link_->modified = true;
        return S_OK;
    }
    HRESULT SetStateBits(DWORD, DWORD) override { return E_NOTIMPL; }

    HRESULT Stat(STATSTG* stat, DWORD flags) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STORAGE;
        stat->grfMode = mode_;
        stat->clsid = clsid_;
        // With STATFLAG_NONAME the name keeps its empty value from the reset above. A memory
        // storage has an empty path to report.
        if ((flags & STATFLAG_NONAME) == 0) stat->pwcsName = CopyStatName(NarrowToWide(path_));
        return S_OK;
    }

  private:
    // Writes what is still pending, but has no way to report a failure. A caller that must know
    // whether the file was written calls Commit before the last Release. The link is marked dead
    // only after that write, for streams that outlive the storage.
    ~Storage() override {
        Commit(STGC_DEFAULT);
        link_->alive = false;
    }

    std::string path_;
    DWORD mode_;
    CLSID clsid_ = CLSID_NULL;
    StorageElements elements_;
    std::shared_ptr<StorageLink> link_ = std::make_shared<StorageLink>();
};

}  // namespace

HRESULT MakeStorage(std::string path, DWORD mode, bool readExisting, IStorage** storage) {
    if (storage == nullptr) return E_POINTER;
    *storage = nullptr;
    auto* s = new (std::nothrow) Storage(std::move(path), mode);
    if (s == nullptr) return E_OUTOFMEMORY;
    // This reference becomes the caller's on success. On failure the Release below gives it up and
    // so destroys the object.
    s->AddRef();
    HRESULT hr = s->Init(readExisting);
    if (FAILED(hr)) {
        s->Release();
        return hr;
    }
    *storage = s;
    return S_OK;
}

}  // namespace ovt::platform

// The empty path is what keeps Commit from writing anywhere.
HRESULT CreateMemoryStorage(IStorage** storage) {
    return ovt::platform::MakeStorage(std::string(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, false,
                                      storage);
}

HRESULT CreateFileStorage(const char* path, DWORD mode, IStorage** storage) {
    if (storage == nullptr) return E_POINTER;
    *storage = nullptr;
    if (path == nullptr || *path == 0) return STG_E_INVALIDNAME;
    if (!ovt::platform::ModeWrites(mode)) return STG_E_INVALIDFLAG;
    struct stat info {};
    // Without STGM_CREATE an existing path is refused. With it the old file stays in place until
    // the first successful Commit, since nothing is opened or truncated here.
    if ((mode & STGM_CREATE) == 0 && stat(path, &info) == 0) return STG_E_FILEALREADYEXISTS;
    return ovt::platform::MakeStorage(path, mode & ~STGM_CREATE, false, storage);
}

HRESULT OpenFileStorage(const char* path, DWORD mode, IStorage** storage) {
    if (storage == nullptr) return E_POINTER;
    *storage = nullptr;
    if (path == nullptr || *path == 0) return STG_E_INVALIDNAME;
    // Read-only modes are accepted here, unlike in CreateFileStorage; Commit then succeeds without
    // writing.
    if (mode & STGM_CREATE) return STG_E_INVALIDFLAG;
    return ovt::platform::MakeStorage(path, mode, true, storage);
}
