# The capture mode's libraries and the web page's files, built into ovt-smtpd.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OVT_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(OVT_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)

# page/*: each file becomes a byte array of page_assets_data.cpp, made again
# when one changes.
file(GLOB OVT_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/page/files/*)
set(OVT_PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/page_assets_data.cpp)
string(REPLACE ";" "|" OVT_PAGE_FILE_LIST "${OVT_PAGE_FILES}")
add_custom_command(
    OUTPUT ${OVT_PAGE_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${OVT_PAGE_SOURCE} -DFILES=${OVT_PAGE_FILE_LIST}
            -P ${CMAKE_CURRENT_LIST_DIR}/page/embed_files.cmake
    VERBATIM
    DEPENDS ${OVT_PAGE_FILES} ${CMAKE_CURRENT_LIST_DIR}/page/embed_files.cmake
    COMMENT "Building the web page's files into ovt-smtpd")
target_sources(ovt-smtpd PRIVATE ${OVT_PAGE_SOURCE})
target_link_libraries(ovt-smtpd PRIVATE PkgConfig::OVT_GMIME PkgConfig::OVT_HTTPLIB SQLite::SQLite3
                      CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
