// Loading a saved record of arbitrary bytes into a control through
// IPersistStreamInit over a memory stream.
//
// What must hold for any bytes: a complete load clears the needs-saving flag,
// and what the control then saves loads into another control and saves again
// to the very same bytes; a failed load leaves the flag set; a record of a
// later version, and any record while the server is started, change nothing.
//
// Input: byte 0 bit 0 starts the server before the load; the rest is the
// record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ovt/ole.h"
#include "ovt/storage.h"
#include "ovtSmtpSrv.h"

namespace {

using ovt::Bstr;
using ovt::ComPtr;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "persistence check failed: %s\n", what);
        std::abort();
    }
}

ComPtr<IovtSmtpServer> MakeControl() {
    ComPtr<IovtSmtpServer> control;
    CoCreateInstance(CLSID_ovtSmtpServer, nullptr, CLSCTX_INPROC_SERVER, IID_IovtSmtpServer,
                     control.put_void());
    Check(static_cast<bool>(control), "a control is made");
    return control;
}

ComPtr<IPersistStreamInit> Persist(IovtSmtpServer* control) {
    ComPtr<IPersistStreamInit> persist;
    control->QueryInterface(IID_IPersistStreamInit, persist.put_void());
    Check(static_cast<bool>(persist), "the control persists to streams");
    return persist;
}

ComPtr<IStream> StreamOver(const std::vector<uint8_t>& bytes) {
    ComPtr<IStream> stream;
    Check(CreateMemoryStream(bytes.empty() ? nullptr : bytes.data(),
                             static_cast<ULONG>(bytes.size()), stream.put()) == S_OK,
          "a memory stream");
    return stream;
}

std::vector<uint8_t> Saved(IovtSmtpServer* control) {
    ComPtr<IStream> stream = StreamOver({});
    Check(Persist(control)->Save(stream.get(), FALSE) == S_OK, "the control saves");
    LARGE_INTEGER start{0};
    ULARGE_INTEGER end{0};
    stream->Seek(start, STREAM_SEEK_END, &end);
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::vector<uint8_t> bytes(end.QuadPart);
    ULONG read = 0;
    stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
    Check(read == bytes.size(), "the saved record reads back");
    return bytes;
}

HRESULT Load(IovtSmtpServer* control, const std::vector<uint8_t>& record) {
    ComPtr<IStream> stream = StreamOver(record);
    return Persist(control)->Load(stream.get());
}

// Two controls made once (making one asks the system for the host's name):
// each input starts from the settings of a new control, needing to be saved.
struct Controls {
    Controls() : target(MakeControl()), replay(MakeControl()), fresh(Saved(target.get())) {}
    void Reset() {
        for (IovtSmtpServer* c : {target.get(), replay.get()}) {
            c->Stop();
            Check(Load(c, fresh) == S_OK, "the settings of a new control load");
            c->put_Timeout(120);  // a stored write: the control needs saving again
        }
    }
    ComPtr<IovtSmtpServer> target;
    ComPtr<IovtSmtpServer> replay;
    std::vector<uint8_t> fresh;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static Controls* controls = new Controls();  // lives to the end of the process
    controls->Reset();
    IovtSmtpServer* target = controls->target.get();
    const bool started = (data[0] & 1) != 0;
    if (started) {
        target->put_BindIP(Bstr(u"127.0.0.1").get());
        target->put_Port(0);  // any free port
        Check(target->Start() == S_OK, "the server starts");
    }
    const std::vector<uint8_t> before = Saved(target);
    const std::vector<uint8_t> record(data + 1, data + size);
    const HRESULT hr = Load(target, record);
    const std::vector<uint8_t> after = Saved(target);

    const bool laterVersion =
        record.size() >= 4 && (record[0] | record[1] << 8 | record[2] << 16 |
                               static_cast<uint32_t>(record[3]) << 24) > 0x300u;
    if (started || laterVersion) {
        Check(FAILED(hr), "such a record does not load");
        Check(after == before, "and changes nothing");
    }
    const HRESULT dirty = Persist(target)->IsDirty();
    if (hr == S_OK) {
        Check(dirty == S_FALSE, "a complete load clears the needs-saving flag");
        Check(Load(controls->replay.get(), after) == S_OK, "what was saved loads");
        Check(Saved(controls->replay.get()) == after, "and saves to the same bytes");
    } else {
        Check(dirty == S_OK, "a failed load leaves the needs-saving flag set");
    }
    target->Stop();
    return 0;
}
