// The registry script interpreter with arbitrary scripts, over an empty key
// tree or one that already holds entries.
//
// What must hold for any script: a script that does not parse fails with a
// line and a message and changes nothing; one that registers registers the
// same way a second time (registering is idempotent) and unregisters, twice,
// without a failure and with the same result.
//
// Input: byte 0 chooses the tree to start from; the rest is the script.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/registry_dump.h"
#include "shell/registry_script.h"
#include "shell/registry_script_parser.h"

namespace {

namespace rs = ovt::shell::registry_script;
using ovt::platform::registry::KeyTree;
using ovt::testing::Dump;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "registry script check failed: %s\n", what);
        std::abort();
    }
}

const rs::Replacements& Replacements() {
    static const rs::Replacements replacements = {
        {"MODULE", "/usr/lib/libovtSmtpSrv.so.1"},
        {"CLSID", "{C6880E42-41D1-459D-8829-B4136ECA9AC5}"},
        {"QUOTED", rs::DoubleQuotes("it's here")},
        {"EMPTY", ""},
    };
    return replacements;
}

void Prepare(uint8_t choice, KeyTree& tree) {
    if (choice % 2 == 0) return;
    tree.CreateKey(u"CLSID\\{C6880E42-41D1-459D-8829-B4136ECA9AC5}\\InprocServer32");
    tree.SetDefault(u"CLSID\\{C6880E42-41D1-459D-8829-B4136ECA9AC5}", u"SmtpUser Class");
    tree.SetValue(u"CLSID\\{C6880E42-41D1-459D-8829-B4136ECA9AC5}\\InprocServer32",
                  u"ThreadingModel", u"both");
    tree.CreateKey(u"Orvanta.SmtpUser\\CurVer");
    tree.SetDefault(u"Orvanta.SmtpUser\\CurVer", u"Orvanta.SmtpUser.2");
    tree.CreateKey(u"Interface");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view script(reinterpret_cast<const char*>(data + 1), size - 1);
    KeyTree tree;
    Prepare(data[0], tree);
    const std::vector<std::string> before = Dump(tree);

    rs::ScriptKey parsed;
    const bool parses = rs::ParseScript(script, Replacements(), parsed).ok();
    const rs::ScriptResult registered = rs::Register(script, Replacements(), tree);
    if (!parses) {
        Check(!registered.ok(), "a script that does not parse does not register");
        Check(!registered.message.empty() && registered.line >= 1, "a failure names its line");
        Check(Dump(tree) == before, "a script that does not parse changes nothing");
        return 0;
    }
    if (!registered.ok()) return 0;  // the tree refused a name; part may be written

    const std::vector<std::string> once = Dump(tree);
    Check(rs::Register(script, Replacements(), tree).ok(), "registering again succeeds");
    Check(Dump(tree) == once, "registering twice is registering once");

    Check(rs::Unregister(script, Replacements(), tree).ok(), "what was registered unregisters");
    const std::vector<std::string> removed = Dump(tree);
    Check(rs::Unregister(script, Replacements(), tree).ok(), "unregistering again succeeds");
    Check(Dump(tree) == removed, "unregistering twice is unregistering once");
    return 0;
}
