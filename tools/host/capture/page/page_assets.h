// The web page's files, built into the program (see page/CMakeLists.txt):
// index.html, app.css, app.js and the API's OpenAPI document.
#pragma once

#include <string_view>

namespace ovt::host::capture {

struct PageAsset {
    std::string_view name;  // "index.html", ...
    std::string_view contentType;
    std::string_view bytes;
};

// nullptr for a name that is not one of them.
const PageAsset* FindPageAsset(std::string_view name);

}  // namespace ovt::host::capture
