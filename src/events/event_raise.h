// Raising the server's events: delivery to every attached sink in slot order,
// and the guarded raise that keeps the server alive while an event is out.
//
// Contract for callers: prepare every by-reference answer before the call
// (its preset), read it afterwards, and when a raise answers false return at
// once without touching the server, the user or the connection again.
#pragma once

#include "events/connection_point.h"
#include "ovt/smtp_interfaces.h"
#include "platform/com/com_object.h"

namespace ovt::events {

// What an event is raised on: the server object (counted around the event),
// its liveness, and its events connection point.
struct EventSource {
    IUnknown* object;
    platform::LivenessToken liveness;
    ConnectionPoint* point;
};

// One argument of an event, in declared order.
struct EventArg {
    enum Kind : uint8_t { User, Value, Text, ActionRef, TextRef, VariantRef } kind;
    union {
        ISmtpUser* user;
        LONG value;
        BSTR text;  // by value: each sink receives a fresh copy up to the first NUL
        LONG* action;
        BSTR* textRef;
        VARIANT* variantRef;
    };
};

// Delivers one event to every sink of `point` (no guard). `withResult` is
// false for events declared without a result.
void DeliverEvent(ConnectionPoint& point, DISPID id, const EventArg* args, size_t count,
                  bool withResult);

// The guarded raise: true when the server object still exists afterwards.
bool GuardedRaise(const EventSource& source, DISPID id, const EventArg* args, size_t count,
                  bool withResult = true);

// One function per raised event; each is a guarded raise.
bool RaiseConnecting(const EventSource& s, ISmtpUser* user, SmtpActions* action);
bool RaiseConnected(const EventSource& s, ISmtpUser* user, SmtpActions* action);
bool RaiseCommand(const EventSource& s, ISmtpUser* user, BSTR* command);
bool RaiseDisconnected(const EventSource& s, ISmtpUser* user);
bool RaiseStateChange(const EventSource& s, ISmtpUser* user, SmtpUserStates newState,
                      SmtpUserStates oldState);
bool RaiseVerifyAddress(const EventSource& s, ISmtpUser* user, BSTR address, VARIANT* response);
bool RaiseMailFrom(const EventSource& s, ISmtpUser* user, BSTR* address, SmtpActions* action);
bool RaiseMailTo(const EventSource& s, ISmtpUser* user, BSTR* address, SmtpActions* action);
bool RaiseMailReceived(const EventSource& s, ISmtpUser* user, SmtpActions* action);
bool RaiseMailStart(const EventSource& s, ISmtpUser* user);
bool RaiseMailReset(const EventSource& s, ISmtpUser* user);
bool RaiseAuthenticate(const EventSource& s, ISmtpUser* user, BSTR username, BSTR password,
                       SmtpAuthentications method, SmtpActions* action);

}  // namespace ovt::events
