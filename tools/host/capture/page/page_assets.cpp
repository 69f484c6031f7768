// The built-in files, by name, with their content types.
#include "capture/page/page_assets.h"

#include <cstddef>
#include <vector>

namespace ovt::host::capture {

struct EmbeddedFile {
    std::string_view name;
    const unsigned char* bytes;
    std::size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

namespace {

std::string_view TypeOf(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".json")) return "application/json";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

const std::vector<PageAsset>& Assets() {
    static const std::vector<PageAsset> assets = [] {
        std::vector<PageAsset> out;
        for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
            const EmbeddedFile& f = kEmbeddedFiles[i];
            out.push_back({f.name, TypeOf(f.name),
                           std::string_view(reinterpret_cast<const char*>(f.bytes), f.size)});
        }
        return out;
    }();
    return assets;
}

}  // namespace

const PageAsset* FindPageAsset(std::string_view name) {
    for (const PageAsset& a : Assets()) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

}  // namespace ovt::host::capture
