// The embeddable SMTP server component: everything a host includes.
#pragma once

#include "ovt/activation.h"
#include "ovt/host.h"
#include "ovt/host_services.h"
#include "ovt/message_loop.h"
#include "ovt/ole.h"
#include "ovt/oleauto.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/smtp_interfaces2.h"
#include "ovt/smtp_interfaces3.h"
#include "ovt/text.h"
#include "ovt/typeinfo.h"
#include "ovt/types.h"
#include "ovt/unknwn.h"

// A host that includes this header links the component library itself, so
// that its classes are found at once; this reference keeps the linker from
// dropping the library when the host calls only activation functions.
extern "C" int ovtSmtpSrvLinked();
namespace ovt::detail {
inline const int kComponentLinked = ovtSmtpSrvLinked();
}  // namespace ovt::detail
