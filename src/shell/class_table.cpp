/*
 * Ties each class id to its names, registry script and factory in one constant table.
 * DllGetClassObject finds a row with FindClass and asks that row's factory for the interface,
 * while Classes and ClassCount let other code walk the rows in order.
 */
#include "shell/class_table.h"

#include <iterator>

#include "control/property_page.h"
#include "objects/smtp_message.h"
#include "objects/smtp_user.h"
#include "server/smtp_server.h"
#include "server/smtp_users.h"

namespace ovt::shell {

namespace {

// The constexpr constructor lets the factories be initialised before any code of the library runs,
// so they are ready when its load-time constructor announces the classes.
ClassFactory g_serverFactory(&CreateInstanceOf<server::SmtpServer>);
ClassFactory g_messageFactory(&CreateInstanceOf<objects::SmtpMessage>);
ClassFactory g_userFactory(&CreateInstanceOf<objects::SmtpUser>);
ClassFactory g_usersFactory(&CreateInstanceOf<server::SmtpUsers>);
ClassFactory g_generalPageFactory(&CreateInstanceOf<control::SmtpServerPropPage_General>);

const ClassEntry kClasses[] = {
    {&CLSID_ovtSmtpServer, u"Orvanta.ovtSmtpServer.1", u"Orvanta.ovtSmtpServer",
     u"ovtSmtpServer Class", 102, &g_serverFactory},
    {&CLSID_SmtpMessage, u"Orvanta.SmtpMessage.2", u"Orvanta.SmtpMessage", u"SmtpMessage Class",
     104, &g_messageFactory},
    {&CLSID_SmtpUser, u"Orvanta.SmtpUser.2", u"Orvanta.SmtpUser", u"SmtpUser Class", 106,
     &g_userFactory},
    {&CLSID_SmtpUsers, u"Orvanta.SmtpUsers.2", u"Orvanta.SmtpUsers", u"SmtpUsers Class", 108,
     &g_usersFactory},
    {&CLSID_SmtpServerPropPage_General, u"Orvanta.SmtpServerPropPage_General.1",
     u"Orvanta.SmtpServerPropPage_General", u"SmtpServerPropPage_General Class", 112,
     &g_generalPageFactory},
};

}  // namespace

const ClassEntry* Classes() {
    return kClasses;
}
size_t ClassCount() {
    return std::size(kClasses);
}

// Compares the ids by value, not by address. DllGetClassObject turns a null result into
// CLASS_E_CLASSNOTAVAILABLE.
const ClassEntry* FindClass(REFCLSID clsid) {
    for (const ClassEntry& c : kClasses) {
        if (*c.clsid == clsid) return &c;
    }
    return nullptr;
}

}  // namespace ovt::shell
