// Helpers of the C++ facade's tests: a facade server on a free port, and the
// names of a directory's files.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovt/server.h"
#include "support/smtp_test_support.h"

namespace ovt::test {

// A facade server started on a free port.
struct Started {
    std::unique_ptr<ovt::Server> server;
    LONG port = 0;
};
inline Started StartFacade(const std::function<void(ovt::Server&)>& setUp = {}) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        Started s;
        s.port = FreePort();
        s.server = std::make_unique<ovt::Server>("127.0.0.1", static_cast<int>(s.port));
        if (setUp) setUp(*s.server);
        try {
            s.server->start();
            return s;
        } catch (const ovt::Error&) {
        }
    }
    throw std::runtime_error("no free port for a facade server");
}

inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ovt::test
