// The control's method failures: a numeric code in FACILITY_CONTROL and a
// text that reaches the host through the thread's error object. The server,
// the user and the message report them alike.
#pragma once

#include "ovt/types.h"

namespace ovt::errors {

constexpr DWORD kErrorAlreadyStarted = 30000;
constexpr DWORD kErrorInvalidBindIP = 30001;
constexpr DWORD kErrorCannotOpenFile = 30002;
constexpr DWORD kErrorNotInAuthenticate = 30003;
constexpr DWORD kErrorInvalidProxyNetworks = 30004;
// TLS is configured and its certificate or key file cannot be used; the
// text names the file and the reason.
constexpr DWORD kErrorTlsIdentity = 30005;
// Defer outside an event that carries a verdict; Complete with no verdict pending.
constexpr DWORD kErrorNotInVerdictEvent = 30006;
constexpr DWORD kErrorNoVerdictPending = 30007;

inline constexpr const char* kTextAlreadyStarted = "Server already started. Use Stop first.";
inline constexpr const char* kTextInvalidBindIP =
    "An invalid argument was supplied in BindIP property.";
inline constexpr const char* kTextCannotOpenFile =
    "Cannot open file specified in Filename property";
inline constexpr const char* kTextNotInAuthenticate =
    "Method only available from Authenticate event.";
inline constexpr const char* kTextCouldNotBind = "Could not bind socket.";
inline constexpr const char* kTextNotInVerdictEvent =
    "Method only available from an event that carries a verdict.";
inline constexpr const char* kTextNoVerdictPending =
    "No verdict of this user is pending: not deferred, already completed, or the session ended.";
inline constexpr const char* kTextInvalidProxyNetworks =
    "Invalid ProxyTrustedNetworks: use addresses and CIDR ranges separated by commas.";

// 0x800A0000 combined with `code`.
constexpr HRESULT ControlError(DWORD code) {
    return MakeResult(0x800A0000u | code);
}

// Makes the running method fail: sets the thread's error object (GUID of the
// server class, source its ProgID, description `text`) and returns the result
// code the method then returns, also when the error object cannot be made.
HRESULT ReportError(DWORD code, const char* text);

}  // namespace ovt::errors
