/*
 * Holds one registry script per class and hands it out by resource id, with its GUIDs checked at
 * compile time. The GUIDs stand as text in the scripts and as constants in the code, so FormatGuid
 * turns each constant into text and UsesExactly compares it with the script; a slip in either
 * stops the build. What is returned is still raw text, whose placeholders are replaced when the
 * script is parsed.
 */
#include "shell/registry_scripts.h"

#include <initializer_list>
#include <string_view>

#include "ovt/smtp_interfaces.h"

namespace ovt::shell {

namespace {

// The CLSID key is shared by all COM classes, so it is NoRemove and unregistration takes only this
// class's key beneath it. ForceRemove on the class key clears what an earlier registration left
// there. %MODULE% stands inside quotes, so the path must have its quotes doubled: /opt/it's would
// otherwise end the text after it.
constexpr const char kServerScript[] = R"(HKCR
{
    Orvanta.ovtSmtpServer.1 = s 'ovtSmtpServer Class'
    {
        CLSID = s '{692472F4-B42E-4811-B87F-FD0748687E62}'
    }
    Orvanta.ovtSmtpServer = s 'ovtSmtpServer Class'
    {
        CLSID = s '{692472F4-B42E-4811-B87F-FD0748687E62}'
        CurVer = s 'Orvanta.ovtSmtpServer.1'
    }
    NoRemove CLSID
    {
        ForceRemove {692472F4-B42E-4811-B87F-FD0748687E62} = s 'ovtSmtpServer Class'
        {
            ProgID = s 'Orvanta.ovtSmtpServer.1'
            VersionIndependentProgID = s 'Orvanta.ovtSmtpServer'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            ForceRemove 'Control'
            ForceRemove 'Insertable'
            ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 101'
            'MiscStatus' = s '0'
            {
                '1' = s '132497'
            }
            'TypeLib' = s '{9C6B3D18-E04E-4600-9477-EB0DC59E3023}'
            'Version' = s '1.0'
            'Verb'
            {
                '0' = s '&Properties...,0,2'
            }
        }
    }
}
)";

// ThreadingModel both lets COM create the object in its caller's apartment, whereas Apartment,
// used for the server and its page, ties it to a single-threaded one.
constexpr const char kMessageScript[] = R"(HKCR
{
    Orvanta.SmtpMessage.2 = s 'SmtpMessage Class'
    {
        CLSID = s '{DB60F1C6-AF5B-46BD-8374-0C8697BA7EB3}'
    }
    Orvanta.SmtpMessage = s 'SmtpMessage Class'
    {
        CLSID = s '{DB60F1C6-AF5B-46BD-8374-0C8697BA7EB3}'
    }
    NoRemove CLSID
    {
        ForceRemove {DB60F1C6-AF5B-46BD-8374-0C8697BA7EB3} = s 'SmtpMessage Class'
        {
            ProgID = s 'Orvanta.SmtpMessage.2'
            VersionIndependentProgID = s 'Orvanta.SmtpMessage'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'both'
            }
        }
    }
}
)";

// The checks below compare GUIDs only. The ProgID texts under the class key must be kept in step
// with the key names above by hand.
constexpr const char kUserScript[] = R"(HKCR
{
    Orvanta.SmtpUser.2 = s 'SmtpUser Class'
    {
        CLSID = s '{C6880E42-41D1-459D-8829-B4136ECA9AC5}'
    }
    Orvanta.SmtpUser = s 'SmtpUser Class'
    {
        CLSID = s '{C6880E42-41D1-459D-8829-B4136ECA9AC5}'
    }
    NoRemove CLSID
    {
        ForceRemove {C6880E42-41D1-459D-8829-B4136ECA9AC5} = s 'SmtpUser Class'
        {
            ProgID = s 'Orvanta.SmtpUser.2'
            VersionIndependentProgID = s 'Orvanta.SmtpUser'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'both'
            }
        }
    }
}
)";

constexpr const char kUsersScript[] = R"(HKCR
{
    Orvanta.SmtpUsers.2 = s 'SmtpUsers Class'
    {
        CLSID = s '{24251518-D255-459C-8E50-1FD5FEBD5687}'
    }
    Orvanta.SmtpUsers = s 'SmtpUsers Class'
    {
        CLSID = s '{24251518-D255-459C-8E50-1FD5FEBD5687}'
    }
    NoRemove CLSID
    {
        ForceRemove {24251518-D255-459C-8E50-1FD5FEBD5687} = s 'SmtpUsers Class'
        {
            ProgID = s 'Orvanta.SmtpUsers.2'
            VersionIndependentProgID = s 'Orvanta.SmtpUsers'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'both'
            }
        }
    }
}
)";

constexpr const char kGeneralPageScript[] = R"(HKCR
{
    Orvanta.SmtpServerPropPage_General.1 = s 'SmtpServerPropPage_General Class'
    {
        CLSID = s '{CB2D5A57-FCBB-4961-95E4-BD948475BA19}'
    }
    Orvanta.SmtpServerPropPage_General = s 'SmtpServerPropPage_General Class'
    {
        CLSID = s '{CB2D5A57-FCBB-4961-95E4-BD948475BA19}'
        CurVer = s 'Orvanta.SmtpServerPropPage_General.1'
    }
    NoRemove CLSID
    {
        ForceRemove {CB2D5A57-FCBB-4961-95E4-BD948475BA19} = s 'SmtpServerPropPage_General Class'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            ForceRemove 'Programmable'
        }
    }
}
)";

// The braced, upper-case text of a GUID, computed at compile time so that
// the scripts can be checked against the identifiers the code uses.
struct GuidText {
    // Braces, hyphens and digits make 1+8+1+4+1+4+1+4+1+12+1 = 38 characters. There is no
    // terminator, so read it through view(), which must not outlive the object.
    char text[38] = {};
    constexpr std::string_view view() const { return {text, sizeof text}; }
};

constexpr GuidText FormatGuid(const GUID& guid) {
    constexpr const char* digits = "0123456789ABCDEF";
    GuidText out;
    size_t at = 0;
    // Writes the highest digit first and keeps leading zeros: put(0xB8, 2) shifts by 4 for B, then
    // by 0 for 8.
    auto put = [&](uint64_t value, int hexDigits) {
        for (int shift = (hexDigits - 1) * 4; shift >= 0; shift -= 4)
            out.text[at++] = digits[(value >> shift) & 0xF];
    };
    out.text[at++] = '{';
    put(guid.Data1, 8);
    out.text[at++] = '-';
    put(guid.Data2, 4);
    out.text[at++] = '-';
    put(guid.Data3, 4);
    out.text[at++] = '-';
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    out.text[at++] = '-';
    for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
    out.text[at++] = '}';
    return out;
}

constexpr bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Every braced GUID in `script` is one of `guids`, and each of `guids` is
// there.
constexpr bool UsesExactly(std::string_view script, std::initializer_list<GUID> guids) {
    for (size_t at = script.find('{'); at != std::string_view::npos;
         at = script.find('{', at + 1)) {
        // A GUID has a hex digit right after its brace, while the brace of a block is followed by
        // a line break.
        if (at + 1 >= script.size() || !IsHexDigit(script[at + 1])) continue;  // a block
        bool known = false;
        for (const GUID& guid : guids)
            known = known || script.substr(at, 38) == FormatGuid(guid).view();
        if (!known) return false;
    }
    // The first loop would accept a script without a single GUID; this one requires each expected
    // GUID at least once.
    for (const GUID& guid : guids)
        if (script.find(FormatGuid(guid).view()) == std::string_view::npos) return false;
    return true;
}

// The server's script is the one that also names the type library, in its TypeLib key, so it is
// checked against two identifiers.
static_assert(UsesExactly(kServerScript, {CLSID_ovtSmtpServer, LIBID_OVTSMTPSERVERLib}));
static_assert(UsesExactly(kMessageScript, {CLSID_SmtpMessage}));
static_assert(UsesExactly(kUserScript, {CLSID_SmtpUser}));
static_assert(UsesExactly(kUsersScript, {CLSID_SmtpUsers}));
static_assert(UsesExactly(kGeneralPageScript, {CLSID_SmtpServerPropPage_General}));

}  // namespace

// The scripts are constants with static lifetime, so the caller frees nothing. A new script needs
// a case here and an entry in kRegistryScriptIds.
const char* RegistryScript(int resourceId) {
    switch (resourceId) {
        case kServerScriptId:
            return kServerScript;
        case kMessageScriptId:
            return kMessageScript;
        case kUserScriptId:
            return kUserScript;
        case kUsersScriptId:
            return kUsersScript;
        case kGeneralPageScriptId:
            return kGeneralPageScript;
        default:
            return nullptr;
    }
}

}  // namespace ovt::shell
