// ovtsmtp._core: the component's objects by name, their events, and the
// thread's message loop.
#include <pybind11/pybind11.h>

#include <string>

#include "com_error.h"
#include "dispatch_object.h"
#include "event_sink.h"

namespace py = pybind11;

namespace ovt::python {
namespace {

// An object of a class named by its ProgID ("Orvanta.ovtSmtpServer").
py::object Create(const std::string& progId) {
    const std::u16string name = NarrowToWide(progId);
    CLSID clsid{};
    Check(CLSIDFromProgID(name.c_str(), &clsid), "finding the class " + progId);
    ComPtr<IDispatch> object;
    Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.put_void()),
          "making " + progId);
    return WrapDispatch(object.get());
}

// Dispatches what is ready, waiting at most `timeout_ms` for something; the
// interpreter's lock is free while it waits and taken again for handlers.
int Pump(int timeoutMs) {
    if (timeoutMs == 0) return PumpMessages(0);  // nothing to wait for: the lock stays
    py::gil_scoped_release free;
    return PumpMessages(timeoutMs);
}

}  // namespace

PYBIND11_MODULE(_core, module) {
    module.doc() = "The component's objects through late binding, and its message loop.";
    DefineComError(module);
    DefineDispatch(module);
    DefineEvents(module);
    module.def("create", &Create, py::arg("progid"),
               "Makes an object of the component by its ProgID, e.g. "
               "create('Orvanta.ovtSmtpServer').");
    module.def("pump", &Pump, py::arg("timeout_ms") = 0,
               "Dispatches what the thread's message loop has ready; when nothing is, waits "
               "at most timeout_ms (negative: without limit). Returns how many notifications "
               "were dispatched, -1 after post_quit().");
    module.def("descriptor", &GetMessageLoopDescriptor,
               "A descriptor that is readable while the thread's message loop has work: wait on "
               "it (loop.add_reader) and call pump(0).");
    module.def("post_quit", &PostQuitMessage, py::arg("code") = 0,
               "Asks the thread's message loop to stop: the next pump() returns -1.");
}

}  // namespace ovt::python
