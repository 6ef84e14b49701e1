#include "version_info.h"

#include <zlib.h>

#include <CLI/Version.hpp>

#if defined(QUEN_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif
#if defined(QUEN_HAVE_OPENSSL)
#include <openssl/crypto.h>
#endif
#if defined(QUEN_HAVE_CURL)
#include <curl/curl.h>
#endif
#if defined(QUEN_HAVE_ZSTD)
#include <zstd.h>
#endif

#ifndef QUEN_VERSION
#define QUEN_VERSION "unknown"
#endif

namespace quen::cli {
namespace {

void AddLibrary(std::string& text, const char* name, const std::string& version) {
    text += "  ";
    text += name;
    text += ' ';
    text += version;
    text += '\n';
}

}  // namespace

// Only libraries this build links are listed (the build says which); the
// run-time figure is the one that matters when a shared library was
// upgraded under the program, so it is given where the library reports it.
std::string VersionText() {
    std::string text = "quenautopatch-cli " QUEN_VERSION "\n建置時使用的程式庫：\n";
    std::string zlib = zlibVersion();
    if (zlib != ZLIB_VERSION) zlib += "（建置時 " ZLIB_VERSION "）";
    AddLibrary(text, "zlib", zlib);
#if defined(QUEN_HAVE_LIBDEFLATE)
    AddLibrary(text, "libdeflate", LIBDEFLATE_VERSION_STRING);
#endif
#if defined(QUEN_HAVE_OPENSSL)
    AddLibrary(text, "OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING));
#endif
#if defined(QUEN_HAVE_CURL)
    AddLibrary(text, "libcurl", curl_version_info(CURLVERSION_NOW)->version);
#endif
#if defined(QUEN_HAVE_ZSTD)
    AddLibrary(text, "zstd", ZSTD_versionString());
#endif
    AddLibrary(text, "CLI11", CLI11_VERSION);
    return text;
}

}  // namespace quen::cli
