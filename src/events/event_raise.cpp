/*
 * Turns typed event calls into IDispatch::Invoke calls on the sinks of a connection point. A Raise
 * function packs its parameters, in declared order, into tagged EventArg values; GuardedRaise
 * holds a reference on the source object during the delivery and reports whether it is still alive
 * afterwards; DeliverEvent refills the VARIANT list for each sink in turn. By-reference arguments
 * point at the caller's variables, so what one sink writes is seen by the next and by the caller.
 */
#include "events/event_raise.h"

namespace ovt::events {

namespace {

// Authenticate needs the most, five. A larger count makes DeliverEvent return without calling a
// sink.
constexpr size_t kMaxArgs = 5;

// Copies a by-value text up to its first NUL; a null text stays null.
void FillText(VARIANT& slot, BSTR text) {
    // Frees the copy made for the previous sink; each sink gets a fresh one and cannot alter the
    // caller's string.
    VariantClear(&slot);
    slot.vt = VT_BSTR;
    slot.bstrVal = nullptr;
    if (text == nullptr) return;
    UINT n = 0;
    const UINT length = SysStringLen(text);
    while (n < length && text[n] != 0) ++n;
    // A text of length 5 holding a, b, NUL, c, d is passed on as the two characters before the
    // NUL.
    slot.bstrVal = SysAllocStringLen(text, n);
    if (slot.bstrVal == nullptr) {
        slot.vt = VT_ERROR;
        slot.scode = E_OUTOFMEMORY;
    }
}

void FillArg(VARIANT& slot, const EventArg& arg) {
    switch (arg.kind) {
        case EventArg::User:
            VariantClear(&slot);  // releases the reference taken for the previous sink
            slot.vt = VT_DISPATCH;
            slot.pdispVal = arg.user;
            if (arg.user != nullptr) arg.user->AddRef();
            break;
        // No clearing is needed here or in the by-reference cases: a list position keeps the same
        // kind for the whole delivery, and these kinds own nothing.
        case EventArg::Value:
            slot.vt = VT_I4;
            slot.lVal = arg.value;
            break;
        case EventArg::Text:
            FillText(slot, arg.text);
            break;
        case EventArg::ActionRef:
            slot.vt = VT_BYREF | VT_I4;
            slot.plVal = arg.action;
            break;
        case EventArg::TextRef:
            slot.vt = VT_BYREF | VT_BSTR;
            slot.pbstrVal = arg.textRef;
            break;
        case EventArg::VariantRef:
            slot.vt = VT_BYREF | VT_VARIANT;
            slot.pvarVal = arg.variantRef;
            break;
    }
}

EventArg UserArg(ISmtpUser* user) {
    EventArg a{EventArg::User, {}};
    a.user = user;
    return a;
}
EventArg ValueArg(LONG value) {
    EventArg a{EventArg::Value, {}};
    a.value = value;
    return a;
}
EventArg TextArg(BSTR text) {
    EventArg a{EventArg::Text, {}};
    a.text = text;
    return a;
}
EventArg ActionArg(SmtpActions* action) {
    // The pointer is handed out as a LONG*, so the enumeration must have that size.
    static_assert(sizeof(SmtpActions) == sizeof(LONG));
    EventArg a{EventArg::ActionRef, {}};
    a.action = reinterpret_cast<LONG*>(action);
    return a;
}
EventArg TextRefArg(BSTR* text) {
    EventArg a{EventArg::TextRef, {}};
    a.textRef = text;
    return a;
}
EventArg VariantRefArg(VARIANT* v) {
    EventArg a{EventArg::VariantRef, {}};
    a.variantRef = v;
    return a;
}

}  // namespace

void DeliverEvent(ConnectionPoint& point, DISPID id, const EventArg* args, size_t count,
                  bool withResult) {
    if (count > kMaxArgs) return;
    VARIANT list[kMaxArgs];
    // FillArg calls VariantClear on user and text slots before filling them, which would read
    // garbage without this.
    for (size_t i = 0; i < count; ++i) VariantInit(&list[i]);
    VARIANT result;
    VariantInit(&result);

    // A sink added in a new slot during delivery waits for the next event, while one put into a
    // reused slot that the loop has not reached is still called.
    const size_t slots = point.slot_count();  // read once: bounds the loop
    for (size_t index = 0; index < slots; ++index) {
        IUnknown* sink = point.slot(index);  // read afresh: sinks may come and go
        if (sink == nullptr) continue;
        // The slot holds what the sink returned for the point's interface, so the cast relies on
        // that being a dispatch interface.
        auto* dispatch = static_cast<IDispatch*>(sink);
        // Keeps the sink alive through the call even if it detaches itself, as Unadvise releases
        // the slot's reference.
        dispatch->AddRef();
        VariantClear(&result);
        // Last declared parameter first.
        for (size_t i = 0; i < count; ++i) FillArg(list[count - 1 - i], args[i]);
        // All arguments are positional: for StateChange, list[2] is the user, list[1] the new
        // state and list[0] the old one.
        DISPPARAMS params{list, nullptr, static_cast<UINT>(count), 0};
        // The returned code is ignored, so a failing sink does not keep the later ones from being
        // called; the result value is discarded as well.
        dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                         withResult ? &result : nullptr, nullptr, nullptr);
        dispatch->Release();
    }
    for (size_t i = 0; i < count; ++i) {
        // By-reference elements belong to the caller and release nothing.
        if (list[i].vt & VT_BYREF) {
            list[i].vt = VT_EMPTY;
        } else {
            VariantClear(&list[i]);
        }
    }
    VariantClear(&result);
}

bool GuardedRaise(const EventSource& source, DISPID id, const EventArg* args, size_t count,
                  bool withResult) {
    // A local copy, since source may belong to the object and vanish with it in the Release below;
    // the final check then does not touch source.
    platform::LivenessToken alive = source.liveness;
    if (!alive.alive()) return false;
    source.object->AddRef();
    DeliverEvent(*source.point, id, args, count, withResult);
    source.object->Release();
    return alive.alive();
}

bool RaiseConnecting(const EventSource& s, ISmtpUser* user, SmtpActions* action) {
    const EventArg a[] = {UserArg(user), ActionArg(action)};
    return GuardedRaise(s, DISPID_Connecting, a, 2);
}
bool RaiseConnected(const EventSource& s, ISmtpUser* user, SmtpActions* action) {
    const EventArg a[] = {UserArg(user), ActionArg(action)};
    return GuardedRaise(s, DISPID_Connected, a, 2);
}
bool RaiseCommand(const EventSource& s, ISmtpUser* user, BSTR* command) {
    const EventArg a[] = {UserArg(user), TextRefArg(command)};
    return GuardedRaise(s, DISPID_Command, a, 2);
}
bool RaiseDisconnected(const EventSource& s, ISmtpUser* user) {
    const EventArg a[] = {UserArg(user)};
    return GuardedRaise(s, DISPID_Disconnected, a, 1);
}
bool RaiseStateChange(const EventSource& s, ISmtpUser* user, SmtpUserStates newState,
                      SmtpUserStates oldState) {
    const EventArg a[] = {UserArg(user), ValueArg(newState), ValueArg(oldState)};
    return GuardedRaise(s, DISPID_StateChange, a, 3);
}
bool RaiseVerifyAddress(const EventSource& s, ISmtpUser* user, BSTR address, VARIANT* response) {
    const EventArg a[] = {UserArg(user), TextArg(address), VariantRefArg(response)};
    return GuardedRaise(s, DISPID_VerifyAddress, a, 3);
}
bool RaiseMailFrom(const EventSource& s, ISmtpUser* user, BSTR* address, SmtpActions* action) {
    const EventArg a[] = {UserArg(user), TextRefArg(address), ActionArg(action)};
    return GuardedRaise(s, DISPID_MailFrom, a, 3);
}
bool RaiseMailTo(const EventSource& s, ISmtpUser* user, BSTR* address, SmtpActions* action) {
    const EventArg a[] = {UserArg(user), TextRefArg(address), ActionArg(action)};
    return GuardedRaise(s, DISPID_MailTo, a, 3);
}
bool RaiseMailReceived(const EventSource& s, ISmtpUser* user, SmtpActions* action) {
    const EventArg a[] = {UserArg(user), ActionArg(action)};
    return GuardedRaise(s, DISPID_MailReceived, a, 2);
}
bool RaiseMailStart(const EventSource& s, ISmtpUser* user) {
    const EventArg a[] = {UserArg(user)};
    return GuardedRaise(s, DISPID_MailStart, a, 1);
}
bool RaiseMailReset(const EventSource& s, ISmtpUser* user) {
    const EventArg a[] = {UserArg(user)};
    return GuardedRaise(s, DISPID_MailReset, a, 1);
}
bool RaiseAuthenticate(const EventSource& s, ISmtpUser* user, BSTR username, BSTR password,
                       SmtpAuthentications method, SmtpActions* action) {
    const EventArg a[] = {UserArg(user), TextArg(username), TextArg(password), ValueArg(method),
                          ActionArg(action)};
    // The false gives Invoke a null result pointer.
    return GuardedRaise(s, DISPID_Authenticate, a, 5, false);
}

}  // namespace ovt::events
