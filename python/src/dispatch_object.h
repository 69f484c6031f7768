// ovtsmtp.Dispatch: any object of the component, reached by the names of its
// properties and methods through late binding (GetIDsOfNames and Invoke),
// with the member list read from its type information.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ovtSmtpSrv.h>

namespace ovt::python {

// One member as the type information describes it.
struct Member {
    std::string name;  // as the type library spells it
    DISPID id = DISPID_UNKNOWN;
    bool readable = false;  // a property get
    bool writable = false;  // a property put
    bool method = false;
    int readArguments = 0;  // arguments of the property get (Recipient(Index))
    std::string help;
};

// The members of one interface, found without regard to case.
struct MemberTable {
    std::string typeName;
    std::unordered_map<std::string, Member> byName;          // lower-case keys
    std::unordered_map<std::string, const Member*> spelled;  // as the library spells them
    std::vector<std::string> names;
    const Member* Find(const std::string& name) const;
};

class DispatchObject {
  public:
    explicit DispatchObject(ComPtr<IDispatch> object);

    IDispatch* get() const { return object_.get(); }
    const MemberTable& members() const { return *members_; }
    // The object's identity (its IUnknown), equal for every wrapper of it.
    uintptr_t identity() const { return identity_; }

    pybind11::object GetAttribute(const std::string& name) const;
    void SetAttribute(const std::string& name, pybind11::handle value) const;
    // Invokes a member by identifier with positional and named arguments.
    pybind11::object Invoke(const Member& member, WORD flags, const pybind11::args& args,
                            const pybind11::kwargs& kwargs) const;

  private:
    ComPtr<IDispatch> object_;
    std::shared_ptr<const MemberTable> members_;
    uintptr_t identity_ = 0;
};

// Registers Dispatch in the module.
void DefineDispatch(pybind11::module_& module);
// A Dispatch for `object`, or None for a null pointer.
pybind11::object WrapDispatch(IDispatch* object);
// The object a Dispatch wraps (no new reference), or null for anything else.
IDispatch* UnwrapDispatch(pybind11::handle value);

}  // namespace ovt::python
