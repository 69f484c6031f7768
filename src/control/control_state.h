// What the control's faces need of the control they are part of, which
// implements it (the server control): its own interface, through which they
// count its references and read and write its properties, and its
// needs-saving flag.
#pragma once

#include "ovt/smtp_interfaces.h"

namespace ovt::control {

class ControlState {
  public:
    // The control's interface; its IUnknown is the faces' as well.
    virtual IovtSmtpServer* control_interface() = 0;
    // Set by every property write, cleared by a save that asks for it.
    virtual bool dirty() const = 0;
    virtual void set_dirty(bool dirty) = 0;

  protected:
    ~ControlState() = default;
};

}  // namespace ovt::control
