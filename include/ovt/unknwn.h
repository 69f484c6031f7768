// The base interfaces of the object model: reference counting and interface
// queries, late binding, error objects, connection points, property-change
// notification and class factories.
//
// Interfaces are abstract classes whose members keep the standard order.
// Objects are single-threaded: an object is used on the thread that made it.
#pragma once

#include "ovt/oleauto.h"

struct ITypeInfo;
struct ITypeLib;

#define OVT_INTERFACE_DESTRUCTOR(Name) \
  protected:                           \
    ~Name() = default;                 \
                                       \
  public:

// These three members take the first virtual table slots of every interface derived from this one.
// Callers built separately rely on the slot order, so members can't be reordered, inserted or
// overloaded without breaking them.
struct IUnknown {
    // A pointer handed out on success carries a reference that the caller must give back with
    // Release. Asking any interface of one object for IID_IUnknown has to give the same pointer,
    // since that is how identity is tested.
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    OVT_INTERFACE_DESTRUCTOR(IUnknown)
};

// Late binding takes two steps: GetIDsOfNames turns names into numbers, then Invoke calls by
// number. A caller may keep the numbers and skip the first step later.
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    // The first name is the member and any others are names of its parameters, so ids needs room
    // for count entries.
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                  DISPID* ids) = 0;
    // Positional arguments arrive in params in reverse order, the last one first. excepInfo is
    // meaningful with DISP_E_EXCEPTION, and argErr with an error that concerns one argument, such
    // as DISP_E_TYPEMISMATCH.
    virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) = 0;
    OVT_INTERFACE_DESTRUCTOR(IDispatch)
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(ovt::BOOL lock) = 0;
    OVT_INTERFACE_DESTRUCTOR(IClassFactory)
};

struct ISupportErrorInfo : IUnknown {
    // The answer no is S_FALSE, which SUCCEEDED accepts, so callers must compare with S_OK.
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
    OVT_INTERFACE_DESTRUCTOR(ISupportErrorInfo)
};

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
    OVT_INTERFACE_DESTRUCTOR(IErrorInfo)
};

// The writing side of an error object. The usual path is CreateErrorInfo, the setters,
// QueryInterface for IErrorInfo, then SetErrorInfo, after which the creator releases its own
// references.
struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(LPOLESTR source) = 0;
    virtual HRESULT SetDescription(LPOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
    OVT_INTERFACE_DESTRUCTOR(ICreateErrorInfo)
};

// Declared early because a connection point and its container refer to each other.
struct IConnectionPointContainer;

// One live connection: dwCookie is the value that Advise gave out and Unadvise takes. Whoever
// receives this from Next releases pUnk.
struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
    // Returns S_FALSE when fewer than count items were left, so a loop must look at fetched, not
    // just at success. fetched may be null only when count is 1.
    virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** copy) = 0;
    OVT_INTERFACE_DESTRUCTOR(IEnumConnections)
};

// Advise keeps a reference to the sink until Unadvise gets the same cookie. A sink that also holds
// its source forms a cycle, and neither goes away until one side disconnects.
struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;
    OVT_INTERFACE_DESTRUCTOR(IConnectionPoint)
};

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;
    OVT_INTERFACE_DESTRUCTOR(IEnumConnectionPoints)
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) = 0;
    OVT_INTERFACE_DESTRUCTOR(IConnectionPointContainer)
};

// OnRequestEdit comes before a change and can refuse it with S_FALSE; OnChanged comes after it,
// when the new value can be read.
struct IPropertyNotifySink : IUnknown {
    virtual HRESULT OnChanged(DISPID id) = 0;
    virtual HRESULT OnRequestEdit(DISPID id) = 0;
    OVT_INTERFACE_DESTRUCTOR(IPropertyNotifySink)
};

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ISupportErrorInfo = {
    0xdf0b3d60, 0x548f, 0x101b, {0x8e, 0x65, 0x08, 0x00, 0x2b, 0x2b, 0xd1, 0x19}};
inline constexpr IID IID_IErrorInfo = {
    0x1cf2b120, 0x547d, 0x101b, {0x8e, 0x65, 0x08, 0x00, 0x2b, 0x2b, 0xd1, 0x19}};
inline constexpr IID IID_ICreateErrorInfo = {
    0x22f03340, 0x547d, 0x101b, {0x8e, 0x65, 0x08, 0x00, 0x2b, 0x2b, 0xd1, 0x19}};
inline constexpr IID IID_IConnectionPointContainer = {
    0xb196b284, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
inline constexpr IID IID_IConnectionPoint = {
    0xb196b286, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
inline constexpr IID IID_IEnumConnections = {
    0xb196b287, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {
    0xb196b285, 0xbab4, 0x101a, {0xb6, 0x9c, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};
inline constexpr IID IID_IPropertyNotifySink = {
    0x9bfbbc02, 0xeff1, 0x101a, {0x84, 0xed, 0x00, 0xaa, 0x00, 0x34, 0x1d, 0x07}};

// Error objects: one current error per thread.
HRESULT CreateErrorInfo(ICreateErrorInfo** info);
// A null info clears the thread's current error. reserved must be 0.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Hands the thread's current error over to the caller and clears it; S_FALSE
// (and a null pointer) when there is none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
