// Streams over memory: a stream of its own, or an element of a storage.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/com/simple_object.h"
#include "platform/storage/storage_streams.h"

namespace ovt::platform {

namespace {

// Larger streams than this are refused: positions and sizes stay within
// what a vector can hold on every platform.
constexpr uint64_t kMaxStreamSize = uint64_t{1} << 31;

// Clones share one byte record and one link, so a write through one is seen by the others at once,
// while each keeps its own position. Methods that touch the bytes call Usable first.
class MemoryStream final
    : public platform::SimpleObject<IStream, IID_ISequentialStream, IID_IStream> {
  public:
    MemoryStream(std::shared_ptr<StreamBytes> bytes, std::shared_ptr<StorageLink> link,
                 std::u16string name, DWORD mode, bool countsAsOpen)
        : bytes_(std::move(bytes)),
          link_(std::move(link)),
          name_(std::move(name)),
          mode_(mode),
          countsAsOpen_(countsAsOpen) {
        // Set here and cleared in the destructor by the one stream that counts. Clones pass false,
        // so releasing a clone does not mark the element closed while the opened stream still
        // lives.
        if (countsAsOpen_) bytes_->open = true;
    }

    HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
        if (read != nullptr) *read = 0;
        if (HRESULT hr = Usable(); FAILED(hr)) return hr;
        if (buffer == nullptr) return STG_E_INVALIDPOINTER;
        const std::vector<uint8_t>& data = bytes_->bytes;
        ULONG n = 0;
        // The position may lie past the end after a Seek, or after a clone shrank the shared
        // bytes. That reads as the end of the stream: S_OK with a count of 0. The test also keeps
        // the unsigned subtraction below from wrapping.
        if (position_ < data.size()) {
            // A short read is a success too: with 10 bytes, position 8 and size 5, n is 2. The
            // minimum is at most `size`, so it fits a ULONG.
            n = static_cast<ULONG>(std::min<uint64_t>(size, data.size() - position_));
            std::memcpy(buffer, data.data() + position_, n);
            position_ += n;
        }
        if (read != nullptr) *read = n;
        return S_OK;
    }

    HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
        if (written != nullptr) *written = 0;
        if (HRESULT hr = Usable(); FAILED(hr)) return hr;
        if (buffer == nullptr) return STG_E_INVALIDPOINTER;
        if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
        if (size == 0) return S_OK;
        // Added in 64 bits, so a large size cannot wrap past the limit. From position 2^31 - 1,
        // one byte still fits and two are refused.
        const uint64_t end = position_ + size;
        if (end > kMaxStreamSize) return STG_E_MEDIUMFULL;
        std::vector<uint8_t>& data = bytes_->bytes;
        try {
            // Only grows, so a write in the middle keeps the tail. Growing fills the gap with
            // zeros: with 4 bytes and position 10, writing 2 gives 12 bytes, of which 4 to 9 are
            // zero.
            if (end > data.size()) data.resize(end);
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        std::memcpy(data.data() + position_, buffer, size);
        // Moves only once the bytes are stored, so a refused write leaves the position where it
        // was.
        position_ = end;
        Changed();
        if (written != nullptr) *written = size;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        if (HRESULT hr = Usable(); FAILED(hr)) return hr;
        const int64_t size = static_cast<int64_t>(bytes_->bytes.size());
        auto streamSize = [size](int64_t* out) -> HRESULT {
            *out = size;
            return S_OK;
        };
        uint64_t target = 0;
        if (HRESULT hr = SeekTarget(origin, move.QuadPart, position_, streamSize, &target);
            FAILED(hr)) {
            return hr;
        }
        // A target past the end is accepted up to the limit and does not grow the stream; a later
        // Write does that. On any failure the position stays put.
        if (target > kMaxStreamSize) return STG_E_INVALIDFUNCTION;
        position_ = target;
        if (position != nullptr) position->QuadPart = position_;
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (HRESULT hr = Usable(); FAILED(hr)) return hr;
        if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
        if (size.QuadPart > kMaxStreamSize) return STG_E_MEDIUMFULL;
        try {
            // Shrinking drops the tail and growing appends zeros. The position is left alone, so
            // it can end up past the new end, which Read and CopyTo test for.
            bytes_->bytes.resize(size.QuadPart);
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        Changed();
        return S_OK;
    }

    HRESULT CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) override {
        if (read != nullptr) read->QuadPart = 0;
        if (written != nullptr) written->QuadPart = 0;
        if (HRESULT hr = Usable(); FAILED(hr)) return hr;
        if (target == nullptr) return STG_E_INVALIDPOINTER;
        const std::vector<uint8_t>& data = bytes_->bytes;
        const uint64_t available = position_ < data.size() ? data.size() - position_ : 0;
        // A size beyond the rest means "to the end": with 10 bytes, position 4 and size 100, n is
        // 6.
        const uint64_t n = std::min(size.QuadPart, available);
        // Copy out first: the target may be a clone over the same bytes.
        std::vector<uint8_t> chunk(data.begin() + static_cast<ptrdiff_t>(position_),
                                   data.begin() + static_cast<ptrdiff_t>(position_ + n));
        // Advances before the write, so if the target is this very stream the copy lands right
        // after the range read. It also stays advanced when the target's Write fails, so `read`
        // and `written` can differ.
        position_ += n;
        if (read != nullptr) read->QuadPart = n;
        ULONG done = 0;
        HRESULT hr = target->Write(chunk.data(), static_cast<ULONG>(n), &done);
        if (written != nullptr) written->QuadPart = done;
        return hr;
    }

    // Writes go straight into the shared bytes, so there is nothing held back for Commit to
    // publish or for Revert to drop.
    HRESULT Commit(DWORD) override { return Usable(); }
    HRESULT Revert() override { return Usable(); }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }

    HRESULT Stat(STATSTG* stat, DWORD flags) override {
        if (HRESULT hr = Usable(); FAILED(hr)) return hr;
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = bytes_->bytes.size();
        stat->grfMode = mode_;
        // The name is task memory that the caller frees with CoTaskMemFree. With STATFLAG_NONAME
        // it stays null from the reset above.
        if ((flags & STATFLAG_NONAME) == 0) stat->pwcsName = CopyStatName(name_);
        return S_OK;
    }

    HRESULT Clone(IStream** copy) override {
        if (copy == nullptr) return STG_E_INVALIDPOINTER;
        *copy = nullptr;
        if (HRESULT hr = Usable(); FAILED(hr)) return hr;
        auto* c = new (std::nothrow) MemoryStream(bytes_, link_, name_, mode_, false);
        if (c == nullptr) return E_OUTOFMEMORY;
        // The clone starts at this stream's position and moves independently from then on.
        c->position_ = position_;
        // This reference is the one handed to the caller.
        c->AddRef();
        *copy = c;
        return S_OK;
    }

  private:
    ~MemoryStream() override {
        if (countsAsOpen_) bytes_->open = false;
    }
    // The condition groups as (no link, or link alive). A stream without a link is therefore
    // usable for its whole life, while an element is refused as soon as its link is marked dead.
    HRESULT Usable() const { return link_ == nullptr || link_->alive ? S_OK : STG_E_REVERTED; }
    void Changed() {
        if (link_ != nullptr) link_->modified = true;
    }

    std::shared_ptr<StreamBytes> bytes_;
    std::shared_ptr<StorageLink> link_;
    std::u16string name_;
    DWORD mode_;
    bool countsAsOpen_;
    // Can exceed the size of the bytes; Seek and Write keep it within kMaxStreamSize.
    uint64_t position_ = 0;
};

}  // namespace

LPOLESTR CopyStatName(const std::u16string& name) {
    if (name.empty()) return nullptr;
    // One unit more than the name for the terminator: "abc" takes four.
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
    if (copy == nullptr) return nullptr;
    std::copy(name.begin(), name.end(), copy);
    copy[name.size()] = 0;
    return copy;
}

HRESULT MakeMemoryStream(std::shared_ptr<StreamBytes> bytes, std::shared_ptr<StorageLink> link,
                         std::u16string name, DWORD mode, IStream** stream) {
    if (stream == nullptr) return STG_E_INVALIDPOINTER;
    // Must be read before the call below moves `link` away. Having a link is what makes the stream
    // an element, and so one that counts as open.
    const bool element = link != nullptr;
    auto* s = new (std::nothrow)
        MemoryStream(std::move(bytes), std::move(link), std::move(name), mode, element);
    if (s == nullptr) return E_OUTOFMEMORY;
    s->AddRef();
    *stream = s;
    return S_OK;
}

}  // namespace ovt::platform

HRESULT CreateMemoryStream(const void* bytes, ULONG size, IStream** stream) {
    if (stream == nullptr) return E_POINTER;
    *stream = nullptr;
    // A null pointer with size 0 is valid and gives an empty stream.
    if (bytes == nullptr && size != 0) return E_INVALIDARG;
    auto data = std::make_shared<ovt::platform::StreamBytes>();
    if (bytes != nullptr) {
        const auto* first = static_cast<const uint8_t*>(bytes);
        data->bytes.assign(first, first + size);
    }
    // With no link the stream never goes stale and has no storage to mark as modified.
    return ovt::platform::MakeMemoryStream(std::move(data), nullptr, u"", STGM_READWRITE, stream);
}
