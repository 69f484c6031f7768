/*
 * Switches on the server's optional settings, as far as the build-time macros include them. Each
 * Enable function obtains the second interface, sets its properties there and passes on the
 * HRESULT; without its macro it only fills error and returns E_NOTIMPL.
 */
#include "server_features.h"

namespace ovt::bench {

namespace {

#if OVT_BENCH_HAS_REUSE_PORT || OVT_BENCH_HAS_STARTTLS
// Fills error and returns an empty pointer if the query fails. Callers test the pointer and return
// E_NOINTERFACE, so the query's own HRESULT is not passed on.
ovt::ComPtr<IovtSmtpServer2> SecondInterface(IovtSmtpServer* server, std::string* error) {
    ovt::ComPtr<IovtSmtpServer2> second;
    if (FAILED(server->QueryInterface(IID_IovtSmtpServer2, second.put_void())) || !second)
        *error = "the server object does not answer IovtSmtpServer2";
    return second;
}
#endif

}  // namespace

std::string AvailableFeatures() {
    std::string features;
#if OVT_BENCH_HAS_REUSE_PORT
    features += "reuse-port ";
#endif
#if OVT_BENCH_HAS_STARTTLS
    features += "starttls ";
#endif
    // Each name brings a trailing space, so "reuse-port starttls " loses its last character.
    if (!features.empty()) features.pop_back();
    return features;
}

HRESULT EnableReusePort([[maybe_unused]] IovtSmtpServer* server, std::string* error) {
#if OVT_BENCH_HAS_REUSE_PORT
    ovt::ComPtr<IovtSmtpServer2> second = SecondInterface(server, error);
    if (!second) return E_NOINTERFACE;
    const HRESULT hr = second->put_ReusePort(VARIANT_TRUE);
    if (FAILED(hr)) *error = "ReusePort was refused";
    return hr;
#else
    *error = "this build of the component has no ReusePort property";
    return E_NOTIMPL;
#endif
}

HRESULT EnableStartTls([[maybe_unused]] IovtSmtpServer* server,
                       [[maybe_unused]] const std::string& certificate,
                       [[maybe_unused]] const std::string& key, std::string* error) {
#if OVT_BENCH_HAS_STARTTLS
    ovt::ComPtr<IovtSmtpServer2> second = SecondInterface(server, error);
    if (!second) return E_NOINTERFACE;
    // The files are set before the mode, and the first failure skips the calls after it, so
    // STARTTLS is not requested once a file was refused.
    HRESULT hr = second->put_TlsCertificateFile(ovt::Bstr::FromUtf8(certificate).get());
    if (SUCCEEDED(hr)) hr = second->put_TlsKeyFile(ovt::Bstr::FromUtf8(key).get());
    if (SUCCEEDED(hr)) hr = second->put_TlsMode(TlsStartTls);
    if (FAILED(hr)) *error = "the TLS settings were refused";
    return hr;
#else
    *error = "this build of the component offers no TLS";
    return E_NOTIMPL;
#endif
}

}  // namespace ovt::bench
