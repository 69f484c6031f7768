// Automation strings.
//
// A BSTR points at its first character. Just before it sits the string's
// length in bytes (32 bits); after the last character come two NUL bytes, so
// that a BSTR is also a NUL-terminated UTF-16 string. The whole block comes
// from malloc and goes back through SysFreeString.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ovt/oleauto.h"

namespace {

using ByteLength = uint32_t;

constexpr size_t kPrefix = sizeof(ByteLength);
constexpr size_t kTerminator = sizeof(OLECHAR);
constexpr size_t kMaxByteLength = UINT32_MAX - kPrefix - kTerminator;

char* BlockOf(BSTR text) {
    return reinterpret_cast<char*>(text) - kPrefix;
}

ByteLength StoredByteLength(BSTR text) {
    ByteLength length;
    std::memcpy(&length, BlockOf(text), sizeof length);
    return length;
}

// Allocates a BSTR of `byteLength` bytes, copying them from `bytes` when it is
// not null and zeroing them otherwise. Null when too long or out of memory.
BSTR AllocateBytes(const void* bytes, size_t byteLength) {
    if (byteLength > kMaxByteLength) return nullptr;
    auto* block = static_cast<char*>(std::malloc(kPrefix + byteLength + kTerminator));
    if (block == nullptr) return nullptr;
    const auto stored = static_cast<ByteLength>(byteLength);
    std::memcpy(block, &stored, sizeof stored);
    char* chars = block + kPrefix;
    if (bytes != nullptr) {
        std::memcpy(chars, bytes, byteLength);
    } else {
        std::memset(chars, 0, byteLength);
    }
    std::memset(chars + byteLength, 0, kTerminator);
    return reinterpret_cast<BSTR>(chars);
}

BSTR AllocateChars(const OLECHAR* text, size_t length) {
    if (length > kMaxByteLength / sizeof(OLECHAR)) return nullptr;
    return AllocateBytes(text, length * sizeof(OLECHAR));
}

size_t TerminatedLength(const OLECHAR* text) {
    size_t n = 0;
    while (text[n] != u'\0') ++n;
    return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    return AllocateChars(text, TerminatedLength(text));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    return AllocateChars(text, length);
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) {
    return AllocateBytes(bytes, length);
}

int SysReAllocString(BSTR* target, const OLECHAR* text) {
    if (target == nullptr) return FALSE;
    // Allocate before freeing: `text` may point into the old string.
    BSTR fresh = text == nullptr ? nullptr : AllocateChars(text, TerminatedLength(text));
    if (text != nullptr && fresh == nullptr) return FALSE;
    SysFreeString(*target);
    *target = fresh;
    return TRUE;
}

int SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
    if (target == nullptr) return FALSE;
    BSTR fresh = AllocateChars(text, length);
    if (fresh == nullptr) return FALSE;
    SysFreeString(*target);
    *target = fresh;
    return TRUE;
}

UINT SysStringLen(BSTR text) {
    return text == nullptr ? 0 : StoredByteLength(text) / sizeof(OLECHAR);
}

UINT SysStringByteLen(BSTR text) {
    return text == nullptr ? 0 : StoredByteLength(text);
}

void SysFreeString(BSTR text) {
    if (text != nullptr) std::free(BlockOf(text));
}
