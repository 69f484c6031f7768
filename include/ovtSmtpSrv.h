// The embeddable SMTP server component: everything a host includes.
#pragma once

#include "ovt/types.h"
#include "ovt/oleauto.h"
#include "ovt/unknwn.h"
#include "ovt/activation.h"
#include "ovt/message_loop.h"
#include "ovt/text.h"
#include "ovt/host_services.h"
#include "ovt/smtp_interfaces.h"
#include "ovt/host.h"
