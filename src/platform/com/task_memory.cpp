// Task memory: blocks one side allocates and the other frees, such as the
// strings ProgIDFromCLSID hands out.
#include <cstdlib>

#include "ovt/oleauto.h"

void* CoTaskMemAlloc(size_t size) {
    // A request for zero bytes still yields a block that can be freed.
    return std::malloc(size == 0 ? 1 : size);
}

void CoTaskMemFree(void* block) {
    std::free(block);
}
