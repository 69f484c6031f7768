// What registering the component's five classes writes, listed from the
// class table of the component's documentation (not from the scripts), in
// the form of registry_dump.h; and a temporary registry for a test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ovt/smtp_interfaces.h"

namespace ovt::testing {

using Lines = std::vector<std::string>;

inline std::string Braced(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

enum class Kind { Control, Object, Page };

struct ClassRow {
    int script;
    const GUID* clsid;
    std::string progId;
    std::string versionIndependentProgId;
    std::string description;
    std::string threadingModel;
    Kind kind;
};

inline const ClassRow kClasses[] = {
    {102, &CLSID_ovtSmtpServer, "Orvanta.ovtSmtpServer.1", "Orvanta.ovtSmtpServer",
     "ovtSmtpServer Class", "Apartment", Kind::Control},
    {104, &CLSID_SmtpMessage, "Orvanta.SmtpMessage.2", "Orvanta.SmtpMessage", "SmtpMessage Class",
     "both", Kind::Object},
    {106, &CLSID_SmtpUser, "Orvanta.SmtpUser.2", "Orvanta.SmtpUser", "SmtpUser Class", "both",
     Kind::Object},
    {108, &CLSID_SmtpUsers, "Orvanta.SmtpUsers.2", "Orvanta.SmtpUsers", "SmtpUsers Class", "both",
     Kind::Object},
    {112, &CLSID_SmtpServerPropPage_General, "Orvanta.SmtpServerPropPage_General.1",
     "Orvanta.SmtpServerPropPage_General", "SmtpServerPropPage_General Class", "Apartment",
     Kind::Page},
};

// Every key and value one class registers; comparing the whole listing also
// shows that nothing else is there.
inline Lines ExpectedEntries(const ClassRow& c, const std::string& module) {
    const std::string key = "CLSID\\" + Braced(*c.clsid);
    Lines lines = {
        c.progId + " = " + c.description,
        c.progId + "\\CLSID = " + Braced(*c.clsid),
        c.versionIndependentProgId + " = " + c.description,
        c.versionIndependentProgId + "\\CLSID = " + Braced(*c.clsid),
        key + " = " + c.description,
        key + "\\InprocServer32 = " + module,
        key + "\\InprocServer32 [ThreadingModel] = " + c.threadingModel,
    };
    if (c.kind != Kind::Object)
        lines.push_back(c.versionIndependentProgId + "\\CurVer = " + c.progId);
    if (c.kind != Kind::Page) {
        lines.push_back(key + "\\ProgID = " + c.progId);
        lines.push_back(key + "\\VersionIndependentProgID = " + c.versionIndependentProgId);
    }
    if (c.kind != Kind::Object) lines.push_back(key + "\\Programmable");
    if (c.kind == Kind::Control) {
        for (const char* entry :
             {"\\Control", "\\Insertable", "\\MiscStatus = 0", "\\MiscStatus\\1 = 132497",
              "\\Version = 1.0", "\\Verb", "\\Verb\\0 = &Properties...,0,2"})
            lines.push_back(key + entry);
        lines.push_back(key + "\\ToolboxBitmap32 = " + module + ", 101");
        lines.push_back(key + "\\TypeLib = " + Braced(LIBID_OVTSMTPSERVERLib));
    }
    return lines;
}

// The classes' entries, sorted, with the CLSID key that holds them.
inline Lines ExpectedRegistration(const std::string& module) {
    Lines lines = {"CLSID"};
    for (const ClassRow& c : kClasses) {
        Lines entries = ExpectedEntries(c, module);
        lines.insert(lines.end(), entries.begin(), entries.end());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Points OVT_REGISTRY at a file in a new temporary directory for the life of
// the object, and puts the old setting back afterwards.
class TempRegistry {
  public:
    TempRegistry() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ovtreg.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        dir_ = pattern;
        if (const char* old = std::getenv("OVT_REGISTRY")) old_ = old;
        setenv("OVT_REGISTRY", file().c_str(), 1);
    }
    ~TempRegistry() {
        if (old_)
            setenv("OVT_REGISTRY", old_->c_str(), 1);
        else
            unsetenv("OVT_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::string& dir() const { return dir_; }
    std::string file() const { return dir_ + "/registry"; }

  private:
    std::string dir_;
    std::optional<std::string> old_;
};

}  // namespace ovt::testing
