# Installs the build into a fresh prefix and checks that what was installed
# works from there: the host program starts with no library path set, and
# pkg-config, pointed at the prefix, names the prefix's headers and libraries.
#   cmake -DBUILD_DIR=build -DPREFIX=scratch/prefix -DLIBDIR=lib -DINCLUDEDIR=include
#         -P CheckInstall.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing into ${PREFIX} failed")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                        ${PREFIX}/bin/ovt-smtpd --help
                OUTPUT_VARIABLE help ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT help MATCHES "Usage: ovt-smtpd")
    message(FATAL_ERROR "the installed ovt-smtpd --help failed (${status}):\n${help}${errors}")
endif()

# The directory an option of pkg-config's output names, resolved.
function(pkg_config_path option flag out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig
                            pkg-config ${option} ovtSmtpSrv
                    OUTPUT_VARIABLE text RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT text MATCHES "${flag}([^ ]+)")
        message(FATAL_ERROR "pkg-config ${option} gave '${text}' (${status})")
    endif()
    file(REAL_PATH ${CMAKE_MATCH_1} resolved)
    set(${out} ${resolved} PARENT_SCOPE)
endfunction()
file(REAL_PATH ${PREFIX} prefix)
pkg_config_path(--cflags "-I" include)
pkg_config_path(--libs "-L" lib)
if(NOT include STREQUAL "${prefix}/${INCLUDEDIR}" OR NOT lib STREQUAL "${prefix}/${LIBDIR}")
    message(FATAL_ERROR "pkg-config names ${include} and ${lib}, not the prefix ${prefix}")
endif()
