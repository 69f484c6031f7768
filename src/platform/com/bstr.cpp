// Automation strings.
//
// A BSTR points at its first character. Just before it sits the string's
// length in bytes (32 bits); after the last character come two NUL bytes, so
// that a BSTR is also a NUL-terminated UTF-16 string. The whole block comes
// from malloc and goes back through SysFreeString.
//
// Short strings are made and freed many times per message (event arguments,
// commands), so blocks of up to 256 bytes are rounded up to one of a few
// sizes and a freed one is kept on its thread for the next string of that
// size. A string's stored length tells which size its block has. In a build
// with AddressSanitizer a kept block is poisoned, and so is the part of a
// reused block past its string, so that stray reads and writes are seen.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ovt/oleauto.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* block);
#define OVT_POISON(start, size) ASAN_POISON_MEMORY_REGION(start, size)
#define OVT_UNPOISON(start, size) ASAN_UNPOISON_MEMORY_REGION(start, size)
// A block going back must have the size its string's length says it has.
#define OVT_CHECK_BLOCK(block, size) \
    ((__sanitizer_get_allocated_size(block) == (size)) ? (void)0 : __builtin_trap())
#else
#define OVT_POISON(start, size) ((void)(start), (void)(size))
#define OVT_UNPOISON(start, size) ((void)(start), (void)(size))
#define OVT_CHECK_BLOCK(block, size) ((void)(block), (void)(size))
#endif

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

// The block sizes that are kept, smallest first, and how many of each a
// thread keeps at most.
constexpr size_t kBlockSizes[] = {32, 64, 128, 256};
constexpr int kSizeCount = sizeof kBlockSizes / sizeof kBlockSizes[0];
constexpr int kKeptPerSize = 8;

// The index of the kept size a block of `used` bytes is rounded up to, or -1
// when it is larger than all of them.
int SizeIndexFor(size_t used) {
    for (int i = 0; i < kSizeCount; ++i) {
        if (used <= kBlockSizes[i]) return i;
    }
    return -1;
}

// The blocks a thread keeps. Plain data, so that it stays usable while the
// thread ends; `KeptBlocksRelease` empties it then and keeps nothing after.
struct KeptBlocks {
    void* blocks[kSizeCount][kKeptPerSize];
    int counts[kSizeCount];
    bool closed;
};
thread_local KeptBlocks keptBlocks;

struct KeptBlocksRelease {
    bool armed = false;
    ~KeptBlocksRelease() {
        for (int i = 0; i < kSizeCount; ++i) {
            while (keptBlocks.counts[i] > 0) {
                void* block = keptBlocks.blocks[i][--keptBlocks.counts[i]];
                OVT_UNPOISON(block, kBlockSizes[i]);
                std::free(block);
            }
        }
        keptBlocks.closed = true;
    }
};
thread_local KeptBlocksRelease keptBlocksRelease;

void* TakeBlock(size_t used) {
    const int index = SizeIndexFor(used);
    if (index < 0) return std::malloc(used);
    KeptBlocks& kept = keptBlocks;
    if (kept.counts[index] == 0) {
        void* block = std::malloc(kBlockSizes[index]);
        if (block != nullptr)
            OVT_POISON(static_cast<char*>(block) + used, kBlockSizes[index] - used);
        return block;
    }
    void* block = kept.blocks[index][--kept.counts[index]];
    OVT_UNPOISON(block, used);
    return block;
}

void GiveBackBlock(void* block, size_t used) {
    const int index = SizeIndexFor(used);
    OVT_CHECK_BLOCK(block, index >= 0 ? kBlockSizes[index] : used);
    KeptBlocks& kept = keptBlocks;
    if (index >= 0) {
        OVT_UNPOISON(block, kBlockSizes[index]);  // as malloc gave it
        if (!kept.closed && kept.counts[index] < kKeptPerSize) {
            // Touching the release object arms its destructor for this thread.
            keptBlocksRelease.armed = true;
            OVT_POISON(block, kBlockSizes[index]);
            kept.blocks[index][kept.counts[index]++] = block;
            return;
        }
    }
    std::free(block);
}

// Allocates a BSTR of `byteLength` bytes, copying them from `bytes` when it is
// not null and zeroing them otherwise. Null when too long or out of memory.
BSTR AllocateBytes(const void* bytes, size_t byteLength) {
    if (byteLength > kMaxByteLength) return nullptr;
    auto* block = static_cast<char*>(TakeBlock(kPrefix + byteLength + kTerminator));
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
    if (text != nullptr)
        GiveBackBlock(BlockOf(text), kPrefix + StoredByteLength(text) + kTerminator);
}
