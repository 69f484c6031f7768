#include "event_sink.h"

#include <pybind11/eval.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "com_error.h"
#include "dispatch_object.h"
#include "variants.h"

namespace py = pybind11;

namespace ovt::python {

namespace {

// A by-reference argument of an event is a Ref: a plain Python class (with
// one slot), which costs far less to make and to read than a bound C++ one.
PyObject* refType = nullptr;
PyObject* valueName = nullptr;  // "value", interned

py::object MakeRef(const py::object& value) {
    return py::reinterpret_borrow<py::object>(refType)(value);
}
py::object RefValue(const py::handle& ref) {
    PyObject* value = PyObject_GetAttr(ref.ptr(), valueName);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}
void SetRefValue(const py::handle& ref, const py::object& value) {
    if (PyObject_SetAttr(ref.ptr(), valueName, value.ptr()) != 0) throw py::error_already_set();
}

struct Event {
    std::string method;  // "On" and the event's name
    std::vector<std::string> parameters;
    py::object bound;      // the handler's method, looked up once
    bool ends = false;     // the user's last event (Disconnected)
    bool command = false;  // Command: lines the handler never wants are not delivered
};

// The outgoing interface of an object's class and its events, from the
// class's type information.
struct EventInterface {
    IID iid{};
    std::map<DISPID, Event> events;
};

EventInterface FindEvents(IUnknown* source) {
    ComPtr<IProvideClassInfo> provider;
    ComPtr<ITypeInfo> coclass;
    if (FAILED(source->QueryInterface(IID_IProvideClassInfo, provider.put_void())) ||
        FAILED(provider->GetClassInfo(coclass.put())) || !coclass) {
        throw py::type_error("the object tells no events of its class");
    }
    TYPEATTR* attr = nullptr;
    Check(coclass->GetTypeAttr(&attr), "reading the class's type");
    const WORD implemented = attr->cImplTypes;
    coclass->ReleaseTypeAttr(attr);
    for (UINT j = 0; j < implemented; ++j) {
        INT flags = 0;
        coclass->GetImplTypeFlags(j, &flags);
        if ((flags & IMPLTYPEFLAG_FSOURCE) == 0 || (flags & IMPLTYPEFLAG_FDEFAULT) == 0) continue;
        HREFTYPE ref = 0;
        ComPtr<ITypeInfo> info;
        Check(coclass->GetRefTypeOfImplType(j, &ref), "reading the class's events");
        Check(coclass->GetRefTypeInfo(ref, info.put()), "reading the class's events");
        EventInterface found;
        TYPEATTR* eventsAttr = nullptr;
        Check(info->GetTypeAttr(&eventsAttr), "reading the events");
        found.iid = eventsAttr->guid;
        const WORD count = eventsAttr->cFuncs;
        info->ReleaseTypeAttr(eventsAttr);
        for (UINT i = 0; i < count; ++i) {
            FUNCDESC* desc = nullptr;
            if (FAILED(info->GetFuncDesc(i, &desc)) || desc == nullptr) continue;
            Bstr names[16];
            UINT got = 0;
            info->GetNames(desc->memid, reinterpret_cast<BSTR*>(names), 16, &got);
            Event& event = found.events[desc->memid];
            event.method = "On" + names[0].utf8();
            event.ends = event.method == "OnDisconnected";
            event.command = event.method == "OnCommand";
            for (UINT p = 1; p < got; ++p) event.parameters.push_back(names[p].utf8());
            info->ReleaseFuncDesc(desc);
        }
        return found;
    }
    throw py::type_error("the object's class has no default events");
}

class EventSink final : public IDispatch {
  public:
    // Only the events the handler has a method for are delivered; the others
    // cost nothing.
    EventSink(py::object handler, std::map<DISPID, Event> events)
        : handler_(std::move(handler)), events_(std::move(events)) {
        for (auto it = events_.begin(); it != events_.end();) {
            it->second.bound = py::getattr(handler_, it->second.method.c_str(), py::none());
            it = it->second.bound.is_none() ? events_.erase(it) : std::next(it);
        }
        py::object unseen = py::getattr(handler_, "command_lines_unseen", py::none());
        if (!unseen.is_none()) {
            for (py::handle line : unseen) {
                unseenLines_.push_back(NarrowToWide(line.cast<std::string>()));
            }
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iid) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            // The handler is a Python object: let go of it under the lock.
            if (Py_IsInitialized()) {
                py::gil_scoped_acquire gil;
                delete this;
            }
        }
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count != nullptr) *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        auto it = events_.find(id);
        if (it == events_.end() || params == nullptr) return S_OK;
        if (it->second.command && Unseen(*params)) return S_OK;
        py::gil_scoped_acquire gil;
        try {
            Deliver(it->second.bound, *params);
            if (it->second.ends) Forget(*params);
        } catch (py::error_already_set& e) {
            // The component goes on; the failure is reported the way Python
            // reports what nobody can catch.
            e.discard_as_unraisable(it->second.method.c_str());
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(nullptr);
        }
        return S_OK;
    }

    IID iid{};

  private:
    // Calls the method with the event's arguments in declared order (they
    // arrive last-first) and stores back what it changed.
    void Deliver(const py::object& method, DISPPARAMS& params) {
        const UINT count = params.cArgs;
        py::tuple args(count);
        std::vector<std::pair<UINT, py::object>> refs;  // the argument and the value sent
        for (UINT i = 0; i < count; ++i) {
            VARIANT& v = params.rgvarg[count - 1 - i];
            py::object value = v.vt == VT_DISPATCH ? Wrapper(v.pdispVal) : FromVariant(v);
            if ((v.vt & VT_BYREF) != 0) {
                refs.emplace_back(i, value);
                args[i] = MakeRef(value);
            } else {
                args[i] = value;
            }
        }
        PyObject* answered = PyObject_Call(method.ptr(), args.ptr(), nullptr);
        if (answered == nullptr) throw py::error_already_set();
        py::object result = py::reinterpret_steal<py::object>(answered);
        if (!result.is_none()) {
            // A whole reply answers an event whose answer is an action, or
            // one without any: it goes to the user's Reply and, for an
            // action, its code decides.
            VARIANT* last = refs.empty() ? nullptr : &params.rgvarg[count - 1 - refs.back().first];
            const bool isAction = last != nullptr && last->vt == (VT_BYREF | VT_I4);
            if ((refs.empty() || isAction) && py::isinstance<py::str>(result) && count > 0 &&
                params.rgvarg[count - 1].vt == VT_DISPATCH) {
                const std::string reply = result.cast<std::string>();
                SetReply(params.rgvarg[count - 1].pdispVal, reply);
                if (isAction) {
                    SetRefValue(args[refs.back().first],
                                py::int_(reply.starts_with('4') || reply.starts_with('5') ? 0 : 1));
                }
            } else if (!refs.empty()) {
                SetRefValue(args[refs.back().first], result);
            } else {
                throw py::type_error(
                    std::string(py::str(method.attr("__name__"))) +
                    " answered something its event cannot take: " + std::string(py::repr(result)));
            }
        }
        for (const auto& [i, sent] : refs) {
            const py::object now = RefValue(args[i]);
            if (!now.is(sent)) StoreThroughReference(now, params.rgvarg[count - 1 - i]);
        }
    }

    static void SetReply(IDispatch* object, const std::string& reply) {
        ComPtr<ISmtpUser2> user;
        if (FAILED(object->QueryInterface(IID_ISmtpUser2, user.put_void()))) {
            throw py::type_error("a reply was answered for an object that takes none");
        }
        Check(user->put_Reply(Bstr::FromUtf8(reply).get()), "setting the reply");
    }

    // One wrapper per object for the whole of its session, so that every
    // event of a user hands the handler the same Dispatch. The wrapper holds
    // the object, so its address cannot be reused while it is kept.
    py::object Wrapper(IDispatch* object) {
        if (object == nullptr) return py::none();
        auto [it, made] = wrappers_.try_emplace(object);
        if (made) it->second = WrapDispatch(object);
        return it->second;
    }
    void Forget(const DISPPARAMS& params) {
        for (UINT i = 0; i < params.cArgs; ++i) {
            if (params.rgvarg[i].vt == VT_DISPATCH) wrappers_.erase(params.rgvarg[i].pdispVal);
        }
    }

    // A Command whose line (as it came) is one the handler named unseen.
    bool Unseen(const DISPPARAMS& params) const {
        if (unseenLines_.empty() || params.cArgs == 0) return false;
        const VARIANT& line = params.rgvarg[0];
        if (line.vt != (VT_BYREF | VT_BSTR) || line.pbstrVal == nullptr) return false;
        const BSTR text = *line.pbstrVal;
        const std::u16string_view view(text != nullptr ? text : u"", SysStringLen(text));
        for (const std::u16string& unseen : unseenLines_) {
            if (view == unseen) return true;
        }
        return false;
    }

    ULONG refs_ = 1;
    py::object handler_;
    std::map<DISPID, Event> events_;
    std::vector<std::u16string> unseenLines_;
    std::unordered_map<IDispatch*, py::object> wrappers_;
};

// One attached handler; closing it (or letting it go) detaches.
class Connection {
  public:
    Connection(ComPtr<IConnectionPoint> point, DWORD cookie, EventSink* sink)
        : point_(std::move(point)), cookie_(cookie), sink_(ComPtr<EventSink>::Attach(sink)) {}
    ~Connection() { Close(); }
    void Close() {
        if (point_) point_->Unadvise(cookie_);
        point_.Reset();
        sink_.Reset();
    }
    bool open() const { return static_cast<bool>(point_); }

  private:
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_;
    ComPtr<EventSink> sink_;
};

std::unique_ptr<Connection> Advise(py::handle source, py::object handler) {
    IDispatch* object = UnwrapDispatch(source);
    if (object == nullptr) throw py::type_error("advise() takes an ovtsmtp.Dispatch");
    EventInterface events = FindEvents(object);
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    Check(object->QueryInterface(IID_IConnectionPointContainer, container.put_void()),
          "finding the events");
    Check(container->FindConnectionPoint(events.iid, point.put()), "finding the events");
    auto* sink = new EventSink(std::move(handler), std::move(events.events));
    sink->iid = events.iid;
    DWORD cookie = 0;
    const HRESULT hr = point->Advise(static_cast<IDispatch*>(sink), &cookie);
    if (FAILED(hr)) {
        sink->Release();
        RaiseComError(hr, "attaching to the events");
    }
    return std::make_unique<Connection>(std::move(point), cookie, sink);
}

}  // namespace

void DefineEvents(py::module_& module) {
    py::dict scope;
    py::exec(R"py(
class Ref:
    """A by-reference argument of an event: set `value` to answer through it."""

    __slots__ = ("value",)

    def __init__(self, value=None):
        self.value = value

    def __repr__(self):
        return f"Ref({self.value!r})"
)py",
             py::globals(), scope);
    py::object ref = scope["Ref"];
    ref.attr("__module__") = "ovtsmtp";
    module.attr("Ref") = ref;
    refType = ref.release().ptr();
    valueName = PyUnicode_InternFromString("value");

    py::class_<Connection>(module, "Connection", "A handler attached to an object's events.")
        .def("close", &Connection::Close, "Detaches the handler.")
        .def_property_readonly("open", &Connection::open)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Connection& c, py::args) { c.Close(); });

    module.def("advise", &Advise, py::arg("source"), py::arg("handler"),
               "Attaches `handler` to the events of `source` (a Dispatch of the server): each "
               "event calls handler.On<Event>(...) when it has one, e.g. "
               "OnMailTo(user, address, action). By-reference arguments arrive as Ref; a value "
               "returned is stored in the event's last one (Action, Response, Command). "
               "A str returned for an Action, or by an event without by-reference arguments "
               "(MailStart), is a whole reply: it becomes the user's Reply and its code decides. "
               "Command lines listed in handler.command_lines_unseen (e.g. ('.',)) are not "
               "delivered. "
               "Returns the Connection.");
}

}  // namespace ovt::python
