/*
 * Turns a storage's class identifier and named streams into one flat byte vector and back.
 * Encoding appends fields in a fixed order through PutLE, and decoding takes them in the same
 * order through Reader, so the two functions must change together. Decoding builds its result in
 * locals and hands it over only after the last byte is accounted for, so rejected input leaves the
 * caller's outputs untouched.
 */
#include "platform/storage/storage_file_format.h"

#include <algorithm>
#include <cstring>

namespace ovt::platform {

namespace {

constexpr char kMagic[8] = {'O', 'V', 'T', 'S', 'T', 'G', '\r', '\n'};
constexpr uint32_t kVersion = 1;

// Units outside A to Z pass through unchanged, so names that differ in the case of an accented
// letter stay different.
char16_t FoldAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c;
}

// Shifting makes the result independent of the host's byte order: 0x0102 in two bytes gives 02 01.
void PutLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

class Reader {
  public:
    explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool Take(void* out, size_t n) {
        // at_ never passes the end, so this subtraction cannot wrap, whereas at_ + n could for a
        // huge n.
        if (bytes_.size() - at_ < n) return false;
        // An empty stream's bytes have no storage: nothing to copy into.
        if (n > 0) std::memcpy(out, bytes_.data() + at_, n);
        at_ += n;
        return true;
    }
    // n must not exceed 8, the size of raw.
    bool LE(uint64_t* value, int n) {
        uint8_t raw[8] = {};
        if (!Take(raw, static_cast<size_t>(n))) return false;
        *value = 0;
        for (int i = 0; i < n; ++i) *value |= uint64_t{raw[i]} << (8 * i);
        return true;
    }
    size_t left() const { return bytes_.size() - at_; }

  private:
    // Held by reference, so the vector must outlive the reader.
    const std::vector<uint8_t>& bytes_;
    size_t at_ = 0;
};

}  // namespace

bool StorageNameLess::operator()(const std::u16string& a, const std::u16string& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = FoldAscii(a[i]), y = FoldAscii(b[i]);
        if (x != y) return x < y;
    }
    // One name is a prefix of the other here, and the shorter sorts first: "ab" before "ABC".
    return a.size() < b.size();
}

std::vector<uint8_t> EncodeStorageFile(const CLSID& clsid, const StorageElements& elements) {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    PutLE(out, kVersion, 4);
    PutLE(out, clsid.Data1, 4);
    PutLE(out, clsid.Data2, 2);
    PutLE(out, clsid.Data3, 2);
    out.insert(out.end(), clsid.Data4, clsid.Data4 + 8);
    PutLE(out, elements.size(), 4);
    for (const auto& [name, stream] : elements) {
        PutLE(out, name.size(), 4);
        for (char16_t c : name) PutLE(out, c, 2);
        PutLE(out, stream->bytes.size(), 8);
        out.insert(out.end(), stream->bytes.begin(), stream->bytes.end());
    }
    return out;
}

bool DecodeStorageFile(const std::vector<uint8_t>& bytes, CLSID* clsid, StorageElements* elements) {
    Reader in(bytes);
    char magic[8];
    uint64_t version = 0, count = 0, value = 0;
    if (!in.Take(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) {
        return false;
    }
    if (!in.LE(&version, 4) || version != kVersion) return false;
    CLSID id{};
    if (!in.LE(&value, 4)) return false;
    id.Data1 = static_cast<uint32_t>(value);
    if (!in.LE(&value, 2)) return false;
    id.Data2 = static_cast<uint16_t>(value);
    if (!in.LE(&value, 2)) return false;
    id.Data3 = static_cast<uint16_t>(value);
    if (!in.Take(id.Data4, 8) || !in.LE(&count, 4)) return false;
    StorageElements found;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t nameLength = 0, size = 0;
        // Each unit takes two bytes, so with 10 bytes left a length of 5 passes and 6 is refused.
        if (!in.LE(&nameLength, 4) || nameLength > in.left() / 2) return false;
        std::u16string name;
        for (uint64_t c = 0; c < nameLength; ++c) {
            if (!in.LE(&value, 2)) return false;
            name.push_back(static_cast<char16_t>(value));
        }
        // Tested before the resize, so a damaged size field cannot ask for more memory than the
        // input is long.
        if (!in.LE(&size, 8) || size > in.left()) return false;
        auto stream = std::make_shared<StreamBytes>();
        stream->bytes.resize(size);
        if (!in.Take(stream->bytes.data(), size)) return false;
        // Names equal but for ASCII case, such as "Data" and "DATA", collide here and reject the
        // whole input.
        if (!found.emplace(std::move(name), std::move(stream)).second) return false;
    }
    if (in.left() != 0) return false;
    *clsid = id;
    *elements = std::move(found);
    return true;
}

}  // namespace ovt::platform
