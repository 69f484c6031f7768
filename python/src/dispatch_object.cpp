#include "dispatch_object.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <pybind11/stl.h>

#include "com_error.h"
#include "variants.h"

namespace py = pybind11;

namespace ovt::python {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The members of IUnknown and IDispatch are not the object's own.
bool IsBaseInterface(const GUID& guid) {
    return guid == IID_IUnknown || guid == IID_IDispatch;
}

void Collect(ITypeInfo* info, MemberTable& table, int depth) {
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr)) || attr == nullptr) return;
    const bool base = IsBaseInterface(attr->guid);
    if (depth == 0) {
        Bstr name;
        info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
        table.typeName = name.utf8();
    }
    const WORD functions = attr->cFuncs;
    const WORD bases = attr->cImplTypes;
    info->ReleaseTypeAttr(attr);
    if (base) return;
    for (WORD j = 0; j < bases && depth < 8; ++j) {
        HREFTYPE ref = 0;
        ComPtr<ITypeInfo> inherited;
        if (SUCCEEDED(info->GetRefTypeOfImplType(j, &ref)) &&
            SUCCEEDED(info->GetRefTypeInfo(ref, inherited.put())) && inherited) {
            Collect(inherited.get(), table, depth + 1);
        }
    }
    for (WORD i = 0; i < functions; ++i) {
        FUNCDESC* desc = nullptr;
        if (FAILED(info->GetFuncDesc(i, &desc)) || desc == nullptr) continue;
        const bool restricted = (desc->wFuncFlags & FUNCFLAG_FRESTRICTED) != 0;
        Bstr name;
        UINT count = 0;
        info->GetNames(desc->memid, name.put(), 1, &count);
        if (!restricted && count > 0) {
            const std::string spelled = name.utf8();
            Member& m = table.byName[Lower(spelled)];
            if (m.name.empty()) {
                m.name = spelled;
                m.id = desc->memid;
                Bstr help;
                info->GetDocumentation(desc->memid, nullptr, help.put(), nullptr, nullptr);
                m.help = help.utf8();
            }
            int arguments = 0;
            for (SHORT p = 0; p < desc->cParams; ++p) {
                if ((desc->lprgelemdescParam[p].paramdesc.wParamFlags & PARAMFLAG_FRETVAL) == 0)
                    ++arguments;
            }
            if (desc->invkind == INVOKE_PROPERTYGET) {
                m.readable = true;
                m.readArguments = arguments;
            } else if (desc->invkind == INVOKE_PROPERTYPUT ||
                       desc->invkind == INVOKE_PROPERTYPUTREF) {
                m.writable = true;
            } else {
                m.method = true;
            }
        }
        info->ReleaseFuncDesc(desc);
    }
}

std::shared_ptr<const MemberTable> ReadMembers(IDispatch* object);

// Tables are kept per interface: every user shares one. Objects of one class
// share their table of virtual functions, which finds the table at once.
std::shared_ptr<const MemberTable> MembersOf(IDispatch* object) {
    static std::mutex lock;
    static std::unordered_map<const void*, std::shared_ptr<const MemberTable>> byClass;
    const void* vtable = *reinterpret_cast<const void* const*>(object);
    // The class asked for last, on this thread, without the lock.
    thread_local const void* lastClass = nullptr;
    thread_local std::shared_ptr<const MemberTable> lastTable;
    if (vtable == lastClass) return lastTable;
    struct Remember {
        const void* vtable;
        std::shared_ptr<const MemberTable>& table;
        ~Remember() {
            lastClass = vtable;
            lastTable = table;
        }
    };
    std::shared_ptr<const MemberTable> found;
    const Remember remember{vtable, found};
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = byClass.find(vtable);
        if (it != byClass.end()) return found = it->second;
    }
    std::shared_ptr<const MemberTable> table = ReadMembers(object);
    std::lock_guard<std::mutex> hold(lock);
    return found = byClass.emplace(vtable, std::move(table)).first->second;
}

std::shared_ptr<const MemberTable> ReadMembers(IDispatch* object) {
    static std::mutex lock;
    static std::map<std::tuple<uint32_t, uint16_t, uint16_t, uint64_t>,
                    std::shared_ptr<const MemberTable>>
        tables;
    ComPtr<ITypeInfo> info;
    UINT count = 0;
    if (FAILED(object->GetTypeInfoCount(&count)) || count == 0 ||
        FAILED(object->GetTypeInfo(0, 0, info.put())) || !info) {
        return std::make_shared<MemberTable>();
    }
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr)) || attr == nullptr) return std::make_shared<MemberTable>();
    uint64_t tail = 0;
    for (BYTE b : attr->guid.Data4) tail = tail << 8 | b;
    const auto key = std::make_tuple(attr->guid.Data1, attr->guid.Data2, attr->guid.Data3, tail);
    info->ReleaseTypeAttr(attr);
    std::lock_guard<std::mutex> hold(lock);
    auto& slot = tables[key];
    if (!slot) {
        auto table = std::make_shared<MemberTable>();
        Collect(info.get(), *table, 0);
        for (const auto& [key2, m] : table->byName) {
            table->names.push_back(m.name);
            table->spelled.emplace(m.name, &m);
        }
        std::sort(table->names.begin(), table->names.end());
        slot = std::move(table);
    }
    return slot;
}

// A member bound to its object: calling it invokes the method, or reads a
// property that takes arguments (message.Recipient(0)).
struct BoundMember {
    std::shared_ptr<DispatchObject> object;
    Member member;
    WORD flags;
};

}  // namespace

const Member* MemberTable::Find(const std::string& name) const {
    // Names as the library spells them, as programs mostly write them, are
    // found without a lower-case copy.
    if (auto exact = spelled.find(name); exact != spelled.end()) return exact->second;
    auto it = byName.find(Lower(name));
    return it == byName.end() ? nullptr : &it->second;
}

DispatchObject::DispatchObject(ComPtr<IDispatch> object)
    : object_(std::move(object)), members_(MembersOf(object_.get())) {
    ComPtr<IUnknown> unknown;
    object_->QueryInterface(IID_IUnknown, unknown.put_void());
    identity_ = reinterpret_cast<uintptr_t>(unknown.get());
}

py::object DispatchObject::GetAttribute(const std::string& name) const {
    const Member* m = members_->Find(name);
    if (m == nullptr) {
        throw py::attribute_error("'" + members_->typeName + "' has no member '" + name + "'");
    }
    if (m->readable && m->readArguments == 0) return Invoke(*m, DISPATCH_PROPERTYGET, {}, {});
    if (!m->method && !m->readable) {
        throw py::attribute_error("'" + members_->typeName + "." + m->name + "' is write-only");
    }
    return py::cast(BoundMember{std::make_shared<DispatchObject>(object_), *m,
                                m->method ? DISPATCH_METHOD : DISPATCH_PROPERTYGET});
}

void DispatchObject::SetAttribute(const std::string& name, py::handle value) const {
    const Member* m = members_->Find(name);
    if (m == nullptr) {
        throw py::attribute_error("'" + members_->typeName + "' has no member '" + name + "'");
    }
    if (!m->writable) {
        throw py::attribute_error("'" + members_->typeName + "." + m->name + "' is read-only");
    }
    VARIANT argument;
    ToVariant(value, &argument);
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{&argument, &put, 1, 1};
    EXCEPINFO error{};
    UINT argError = 0;
    const HRESULT hr = object_->Invoke(m->id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr,
                                       &error, &argError);
    VariantClear(&argument);
    if (FAILED(hr)) RaiseComError(hr, "setting " + m->name, &error);
}

py::object DispatchObject::Invoke(const Member& member, WORD flags, const py::args& args,
                                  const py::kwargs& kwargs) const {
    // Named arguments come first in the array, positional ones after them in
    // reverse order, as Invoke takes them.
    const size_t named = kwargs.size();
    std::vector<VARIANT> values(named + args.size());
    std::vector<DISPID> namedIds(named);
    size_t made = 0;
    auto clear = [&] {
        for (size_t i = 0; i < made; ++i) VariantClear(&values[i]);
    };
    try {
        if (named > 0) {
            std::vector<std::u16string> names{NarrowToWide(member.name)};
            for (auto item : kwargs) names.push_back(NarrowToWide(item.first.cast<std::string>()));
            std::vector<LPOLESTR> pointers;
            for (auto& n : names) pointers.push_back(n.data());
            std::vector<DISPID> ids(names.size());
            const HRESULT hr = object_->GetIDsOfNames(
                IID_NULL, pointers.data(), static_cast<UINT>(pointers.size()), 0, ids.data());
            if (FAILED(hr)) RaiseComError(hr, "naming the arguments of " + member.name);
            std::copy(ids.begin() + 1, ids.end(), namedIds.begin());
            for (auto item : kwargs) ToVariant(item.second, &values[made++]);
        }
        for (size_t i = args.size(); i > 0; --i) ToVariant(args[i - 1], &values[made++]);
    } catch (...) {
        clear();
        throw;
    }
    DISPPARAMS params{values.data(), namedIds.data(), static_cast<UINT>(values.size()),
                      static_cast<UINT>(named)};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO error{};
    UINT argError = 0;
    const HRESULT hr =
        object_->Invoke(member.id, IID_NULL, 0, flags, &params, &result, &error, &argError);
    clear();
    if (FAILED(hr)) {
        RaiseComError(hr, (flags == DISPATCH_METHOD ? "calling " : "reading ") + member.name,
                      &error);
    }
    py::object value;
    try {
        value = FromVariant(result);
    } catch (...) {
        VariantClear(&result);
        throw;
    }
    VariantClear(&result);
    return value;
}

py::object WrapDispatch(IDispatch* object) {
    if (object == nullptr) return py::none();
    return py::cast(std::make_shared<DispatchObject>(ComPtr<IDispatch>(object)));
}

IDispatch* UnwrapDispatch(py::handle value) {
    if (!py::isinstance<DispatchObject>(value)) return nullptr;
    return value.cast<DispatchObject&>().get();
}

void DefineDispatch(py::module_& module) {
    py::class_<BoundMember>(module, "_BoundMember")
        .def("__call__",
             [](const BoundMember& b, const py::args& args, const py::kwargs& kwargs) {
                 return b.object->Invoke(b.member, b.flags, args, kwargs);
             })
        .def_property_readonly("__doc__", [](const BoundMember& b) { return b.member.help; })
        .def("__repr__", [](const BoundMember& b) {
            return "<member " + b.object->members().typeName + "." + b.member.name + ">";
        });

    py::class_<DispatchObject, std::shared_ptr<DispatchObject>>(
        module, "Dispatch",
        "An object of the component, reached by the names of its properties and methods "
        "(without regard to case): `server.Port = 2525`, `user.Message.MailTo`, "
        "`server.Start()`, `message.Recipient(0)`.")
        .def("__getattr__", &DispatchObject::GetAttribute)
        .def("__setattr__", [](const DispatchObject& self, const std::string& name,
                               py::handle value) { self.SetAttribute(name, value); })
        .def("__dir__", [](const DispatchObject& self) { return self.members().names; })
        .def("__eq__",
             [](const DispatchObject& self, py::handle other) {
                 IDispatch* that = UnwrapDispatch(other);
                 return that != nullptr &&
                        other.cast<DispatchObject&>().identity() == self.identity();
             })
        .def("__hash__",
             [](const DispatchObject& self) { return std::hash<uintptr_t>()(self.identity()); })
        .def("__repr__",
             [](const DispatchObject& self) {
                 return "<ovtsmtp.Dispatch " + self.members().typeName + ">";
             })
        .def_property_readonly("_type_name",
                               [](const DispatchObject& self) { return self.members().typeName; })
        .def_property_readonly(
            "_members",
            [](const DispatchObject& self) {
                py::dict all;
                for (const auto& [key, m] : self.members().byName) {
                    py::dict d;
                    d["readable"] = m.readable;
                    d["writable"] = m.writable;
                    d["method"] = m.method;
                    d["arguments"] = m.readArguments;
                    d["help"] = m.help;
                    all[py::str(m.name)] = d;
                }
                return all;
            },
            "Each member by its name: readable, writable, method, arguments (of a read), help.")
        .def_property_readonly(
            "_identity", [](const DispatchObject& self) { return self.identity(); },
            "An integer that is the same for every wrapper of one object.");
}

}  // namespace ovt::python
