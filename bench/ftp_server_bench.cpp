// A real FTP server from Debian (the tests' fixture) serving benchmark files.
//
//   bench_ftp_server [--tls=PEM] pyftpdlib|proftpd|vsftpd|pure-ftpd USER PASSWORD FILE...
//
// With --tls=PEM (certificate and key in one file) the server requires TLS on
// the control and data connections.
//
// Links (or else copies) each FILE (a symbolic link: what it points to) into the served folder
// under its own name, prints "PORT ROOT USER" once the server accepts connections (USER is the
// account to log in with: vsftpd's is "anonymous"), and stops the server when its standard input
// ends.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ftp_server.h"

int main(int argc, char** argv) {
    std::string tls;
    if (argc > 1 && std::string_view(argv[1]).starts_with("--tls=")) {
        tls = argv[1] + 6;
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: bench_ftp_server pyftpdlib|proftpd|vsftpd|pure-ftpd USER PASSWORD "
                     "FILE...\n");
        return 2;
    }
    using quen::testing::FtpServerKind;
    const std::string_view name = argv[1];
    const FtpServerKind kind = name == "proftpd"     ? FtpServerKind::kProftpd
                               : name == "vsftpd"    ? FtpServerKind::kVsftpd
                               : name == "pure-ftpd" ? FtpServerKind::kPureFtpd
                                                     : FtpServerKind::kPyftpdlib;
    const std::string unavailable = quen::testing::FtpServerUnavailable(kind);
    if (!unavailable.empty()) {
        std::fprintf(stderr, "bench_ftp_server: %s\n", unavailable.c_str());
        return 1;
    }
    quen::testing::FtpServer server(kind, argv[2], argv[3]);
    if (!tls.empty()) server.RequireTls(tls);
    namespace fs = std::filesystem;
    for (int i = 4; i < argc; ++i) {
        // The served name is the one given; the data are those it leads to.
        std::error_code error;
        const fs::path file = fs::canonical(argv[i], error);
        const fs::path target = server.root() / fs::path(argv[i]).filename();
        fs::create_hard_link(file, target, error);
        if (error) fs::copy_file(file, target, fs::copy_options::overwrite_existing, error);
        if (error) {
            std::fprintf(stderr, "bench_ftp_server: %s: %s\n", argv[i], error.message().c_str());
            return 1;
        }
    }
    std::string message;
    if (!server.Start(message)) {
        std::fprintf(stderr, "bench_ftp_server: %s\n", message.c_str());
        return 1;
    }
    std::printf("%u %s %s\n", unsigned(server.port()), server.root().c_str(),
                server.user().c_str());
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}
