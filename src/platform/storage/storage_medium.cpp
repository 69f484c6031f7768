// Releasing what a data transfer medium holds.
#include "ovt/ole.h"

// With an owner set, only the owner is released and the contents are left to it. The reset leaves
// a second call nothing to release.
void ReleaseStgMedium(STGMEDIUM* medium) {
    if (medium == nullptr) return;
    IUnknown* owner = medium->pUnkForRelease;
    if (owner == nullptr) {
        if (medium->tymed == TYMED_ISTREAM && medium->pstm != nullptr) medium->pstm->Release();
        if (medium->tymed == TYMED_ISTORAGE && medium->pstg != nullptr) medium->pstg->Release();
    } else {
        owner->Release();
    }
    *medium = STGMEDIUM{};
}
