// The control's saved record and its property table.
//
// The record is the format version 0x00000300 followed by one value record
// for each saved property, in table order, with nothing between or after
// them. A value record is a 2-byte variant tag and the value: for VT_BSTR a
// 4-byte byte count n and n bytes of UTF-16LE text with its 2-byte NUL
// (n = 0 for a null text), for VT_I4 four bytes, for VT_BOOL two (0xFFFF
// true). Numbers are little-endian.
//
// Both directions go through the control's dispatch interface by dispatch
// identifier, so every rule of a property write (refusal while started,
// change notification, the needs-saving flag) holds for a load as well.
#pragma once

#include <cstddef>

#include "ovt/ole.h"

namespace ovt::control {

inline constexpr uint32_t kRecordVersion = 0x00000300;

struct PropertyMapEntry {
    const char16_t* description;
    DISPID id;  // DISPID_UNKNOWN for an entry that names only a page
    bool saved;
    const CLSID* page;  // null when no page edits it
};

// The control's property table, in order: it drives saving, loading and the
// list of property pages.
const PropertyMapEntry* PropertyMap();
size_t PropertyMapSize();

// Writes the record of `control` to `stream`: S_OK, E_FAIL when a property
// read fails, or the failure of the stream. What was written stays written.
HRESULT SavePropertyRecord(IDispatch* control, IStream* stream);

// Reads a record from `stream` and writes its values to `control`. S_OK when
// every property was applied; the failure of the version read; E_FAIL for a
// version above 0x300 (nothing applied), a record cut short, a tag it cannot
// read, or a write the control refuses (what came before stays applied).
HRESULT LoadPropertyRecord(IDispatch* control, IStream* stream);

}  // namespace ovt::control
