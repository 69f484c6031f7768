// Activation: making objects from class identifiers and ProgIDs.
//
// Classes are found first among the component classes linked into the
// process, then through the registry (their InprocServer32 library, loaded
// with dlopen).
#pragma once

#include "ovt/unknwn.h"

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID riid, void** object);
// Resolves a ProgID (following CurVer) to its class identifier.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// The ProgID of a class, in task memory the caller frees with CoTaskMemFree.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// Nothing to set up: objects are single-threaded and each thread has its own
// message loop. These exist so that code written for the object model reads
// as expected; both always succeed.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// A library that provides classes in process announces itself with the
// signature of its DllGetClassObject entry point. The component library does
// this when it is loaded.
using ClassObjectProvider = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
struct LinkedClass {
    const CLSID* clsid;
    const char16_t* progId;                    // versioned ProgID, e.g. u"Orvanta.ovtSmtpServer.1"
    const char16_t* versionIndependentProgId;  // e.g. u"Orvanta.ovtSmtpServer"
};
void CoRegisterLinkedClasses(ClassObjectProvider provider, const LinkedClass* classes,
                             size_t count);
