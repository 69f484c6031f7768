/*
 * Tests error objects and the slot in which a thread keeps its current one. MakeError fills an
 * object through ICreateErrorInfo and hands it out as IErrorInfo; SetErrorInfo then stores it with
 * a reference of its own, and GetErrorInfo moves that reference to the caller and empties the
 * slot. Most checks read the count returned by Release, so a reference lost or kept too long shows
 * up as a wrong number.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <thread>

#include "ovt/oleauto.h"
#include "ovt/unknwn.h"

namespace {

constexpr GUID kSource = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

std::u16string_view Text(BSTR s) {
    return {s, SysStringLen(s)};
}

// A filled error object, handed out as IErrorInfo with one reference.
IErrorInfo* MakeError(const OLECHAR* description) {
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetGUID(kSource);
    create->SetSource(const_cast<LPOLESTR>(u"ovtSmtpSrv.ovtSmtpServer.1"));
    create->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    // The query took a reference for info, so the object outlives this release.
    create->Release();
    return info;
}

TEST(ErrorInfo, CarriesWhatWasSetAndNullForTheRest) {
    IErrorInfo* info = MakeError(u"An invalid argument was supplied.");
    GUID guid{};
    ASSERT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_EQ(guid, kSource);
    BSTR text = nullptr;
    ASSERT_EQ(info->GetSource(&text), S_OK);
    EXPECT_EQ(Text(text), u"ovtSmtpSrv.ovtSmtpServer.1");
    SysFreeString(text);
    ASSERT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(Text(text), u"An invalid argument was supplied.");
    SysFreeString(text);
    text = SysAllocString(u"stale");
    // The getter overwrites the pointer without freeing what it held, so the old string is kept
    // here to be freed afterwards.
    BSTR stale = text;
    ASSERT_EQ(info->GetHelpFile(&text), S_OK);
    EXPECT_EQ(text, nullptr);
    SysFreeString(stale);
    DWORD context = 99;
    ASSERT_EQ(info->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 0u);

    // One object behind both interfaces.
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(info->QueryInterface(IID_ICreateErrorInfo, reinterpret_cast<void**>(&create)), S_OK);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    // COM identity: asking any interface of one object for IUnknown must give the same pointer.
    EXPECT_EQ(a, b);
    a->Release();
    b->Release();
    // Starts non-null to show that a failed query clears it.
    void* other = &context;
    EXPECT_EQ(info->QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    create->Release();
    EXPECT_EQ(info->Release(), 0u);
}

TEST(ErrorInfo, GetHandsTheCurrentErrorOverOnce) {
    IErrorInfo* none = MakeError(u"placeholder");
    IErrorInfo* got = none;
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
    EXPECT_EQ(got, nullptr);

    IErrorInfo* info = MakeError(u"first");
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(got, info);
    // One reference from MakeError plus the one handed over makes two, so this release leaves 1.
    EXPECT_EQ(got->Release(), 1u);  // the reference the thread held came with it
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);

    // Setting again replaces (and releases) the old error; null clears it.
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    ASSERT_EQ(SetErrorInfo(0, none), S_OK);
    // Storing none dropped the slot's reference to info, and the test's own was the last.
    EXPECT_EQ(info->Release(), 0u);
    ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
    EXPECT_EQ(none->Release(), 0u);
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);

    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, EachThreadHasItsOwnCurrentError) {
    IErrorInfo* mine = MakeError(u"main thread");
    ASSERT_EQ(SetErrorInfo(0, mine), S_OK);

    IErrorInfo* theirs = MakeError(u"other thread");
    HRESULT seenThere = S_OK;
    std::thread other([&] {
        IErrorInfo* got = nullptr;
        seenThere = GetErrorInfo(0, &got);
        SetErrorInfo(0, theirs);  // left behind when the thread ends
    });
    // Joining also orders the write to seenThere before its use below, and lets the thread's slot
    // be torn down.
    other.join();
    EXPECT_EQ(seenThere, S_FALSE);
    EXPECT_EQ(theirs->Release(), 0u) << "the ended thread kept its reference";

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(got, mine);
    got->Release();
    EXPECT_EQ(mine->Release(), 0u);
}

}  // namespace
