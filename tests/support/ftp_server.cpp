#include "ftp_server.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "loopback.h"

// Passed to posix_spawn, so each child inherits the test process's environment unchanged.
extern char** environ;

namespace quen::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds both the wait for pyftpdlib's port line and each wait for a server to accept connections.
constexpr auto kStartDeadline = std::chrono::seconds(20);

// mkdtemp replaces the XXXXXX and creates the folder with mode 0700; an empty path on failure
// makes Start report "no temporary folder".
std::filesystem::path MakeTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quen-ftp-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// The connection is closed at once, so the server sees a client that leaves without sending a
// command. If socket fails, fd is -1 and connect fails, which gives false.
bool CanConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Spawns `argv` in a process group of its own (so that Stop() reaches the
// session processes too), stdout into `stdoutFd` when given.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // stdin reads from /dev/null, so a server never waits on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // A process group id of 0 makes the child the leader of a new group whose id equals its pid,
    // which is why Stop can signal -pid_.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    // The cast only satisfies posix_spawn's char* const* parameter; `args` outlives the call.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so pid is forced to -1 on
    // every failure. It does not search PATH, so argv[0] must be a full path.
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A missing or unreadable file yields an empty string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A SHA-512 crypt(3) hash of `password`, as both servers' user files take
// it; empty on failure.
std::string HashPassword(const std::string& password) {
    // crypt_data is large, so it is allocated on the heap; crypt_r keeps all of its state there.
    auto data = std::make_unique<crypt_data>();
    // The fixed salt makes the same password always produce the same hash.
    const char* hash = ::crypt_r(password.c_str(), "$6$quentestsalt$", data.get());
    // Some crypt implementations signal failure with a string that starts with '*' instead of
    // null; both cases map to "".
    return hash && hash[0] != '*' ? hash : "";
}

// Where scripts/fetch-ftp-servers.sh unpacked vsftpd and pure-ftpd.
std::string UnpackedServer(const std::string& program) {
    // The environment variable wins when it is set and non-empty.
    const char* dir = std::getenv("QUEN_FTP_SERVERS_DIR");
    return (std::filesystem::path(dir && *dir ? dir : "/var/cache/quenautopatch-ftp-servers") /
            program)
        .string();
}

}  // namespace

const char* FtpServerName(FtpServerKind kind) {
    switch (kind) {
        case FtpServerKind::kPyftpdlib:
            return "pyftpdlib";
        case FtpServerKind::kProftpd:
            return "proftpd";
        case FtpServerKind::kVsftpd:
            return "vsftpd";
        case FtpServerKind::kPureFtpd:
            return "pureftpd";
    }
    // Reached only for values outside the listed enumerators.
    return "?";
}

// An empty result means the kind can run; otherwise the text is the reason to skip. pyftpdlib and
// proftpd always pass this check.
std::string FtpServerUnavailable(FtpServerKind kind) {
    std::vector<std::string> programs;
    if (kind == FtpServerKind::kVsftpd) programs = {"usr/sbin/vsftpd"};
    if (kind == FtpServerKind::kPureFtpd) programs = {"usr/sbin/pure-ftpd", "usr/bin/pure-pw"};
    for (const auto& program : programs)
        if (::access(UnpackedServer(program).c_str(), X_OK) != 0)
            return UnpackedServer(program) +
                   " is missing: run scripts/fetch-ftp-servers.sh (install-deps.sh does)";
    // Started without root it refuses every login of a virtual user ("421
    // Sorry, but I can't trust you").
    if (kind == FtpServerKind::kPureFtpd && ::geteuid() != 0)
        return "pure-ftpd serves its virtual users only when started as root";
    return {};
}

// vsftpd is configured for anonymous logins only, so its user becomes "anonymous" and the given
// name is dropped; the password still counts through the password list file.
FtpServer::FtpServer(FtpServerKind kind, std::string user, std::string password,
                     long bytesPerSecond)
    : kind_(kind),
      user_(kind == FtpServerKind::kVsftpd ? "anonymous" : std::move(user)),
      password_(std::move(password)),
      bytesPerSecond_(bytesPerSecond) {
    work_ = MakeTempFolder();
    root_ = work_ / "root";
    std::filesystem::create_directory(root_);
    // The server may serve the files as an unprivileged account.
    using std::filesystem::perms;
    // Adds group and others read and traverse (0755) on top of mkdtemp's 0700, so a server running
    // as another account can reach and list root_.
    std::filesystem::permissions(work_, perms::owner_all | perms::group_read | perms::group_exec |
                                            perms::others_read | perms::others_exec);
    std::filesystem::permissions(root_, perms::owner_all | perms::group_read | perms::group_exec |
                                            perms::others_read | perms::others_exec);
}

FtpServer::~FtpServer() {
    Stop();
    std::error_code ignored;
    if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
}

// Overwrites any existing file; 0644 lets a server running as nobody read it.
void FtpServer::Put(const std::string& name, std::string_view bytes) const {
    const auto path = root_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    using std::filesystem::perms;
    std::filesystem::permissions(
        path, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

std::string FtpServer::Log() const { return ReadFile(work_ / "server.log"); }

bool FtpServer::Start(std::string& error) {
    if (work_.empty()) {
        error = "no temporary folder";
        return false;
    }
    switch (kind_) {
        case FtpServerKind::kPyftpdlib:
            return StartPyftpdlib(error);
        case FtpServerKind::kProftpd:
            return StartProftpd(error);
        case FtpServerKind::kVsftpd:
            return StartVsftpd(error);
        case FtpServerKind::kPureFtpd:
            return StartPureFtpd(error);
    }
    return false;
}

// keepPort_ is set when a port was already assigned, so StartOnFreePort and pyftpdlib bind the
// same port again and a client can reconnect to the same address.
bool FtpServer::Restart(std::string& error) {
    Stop();
    keepPort_ = port_ != 0;
    return Start(error);
}

bool FtpServer::StartPyftpdlib(std::string& error) {
    int out[2];
    // O_CLOEXEC keeps the pipe out of other children; the dup2 action still installs the write end
    // as fd 1 in this child, because dup2 clears that flag on the copy.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    std::vector<std::string> args = {"/usr/bin/python3", QUEN_TEST_SUPPORT_DIR "/ftp_server.py"};
    if (listenHost_ != "127.0.0.1") args.push_back("--host=" + listenHost_);
    if (keepPort_) args.push_back("--port=" + std::to_string(port_));
    if (!tlsCertificate_.empty()) args.push_back("--tls=" + tlsCertificate_.string());
    // Positional arguments follow the options in this order: served folder, user, password, then
    // an optional rate.
    for (const std::string& arg : {root_.string(), user_, password_}) args.push_back(arg);
    if (bytesPerSecond_ > 0) args.push_back(std::to_string(bytesPerSecond_));
    // The parent closes its copy of the write end right after spawning, so read returns 0 once the
    // child closes stdout or exits.
    pid_ = Spawn(args, out[1], work_ / "server.log");
    ::close(out[1]);
    // The script prints its port once it listens.
    std::string line;
    const auto deadline = Clock::now() + kStartDeadline;
    // Bytes accumulate until a newline arrives, EOF or an error occurs, or the deadline passes;
    // the port number may come in pieces.
    while (pid_ > 0 && line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd entry{out[0], POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char chunk[64];
        const ssize_t got = ::read(out[0], chunk, sizeof chunk);
        if (got <= 0) break;
        line.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // atoi stops at the newline, so "2121\n" gives 2121; no output or non-numeric text gives 0,
    // which counts as a failure below.
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (pid_ <= 0 || port_ == 0) {
        error = "pyftpdlib did not start: " + ReadFile(work_ / "server.log");
        return false;
    }
    // The port is printed once the server listens; the check below knows
    // only 127.0.0.1.
    if (listenHost_ != "127.0.0.1") return true;
    return WaitUntilAccepting(error);
}

bool FtpServer::StartProftpd(std::string& error) {
    const bool root = ::geteuid() == 0;
    // Root hands the sessions to nobody; anyone else serves as themself.
    const unsigned uid = root ? 65534 : ::getuid();
    const unsigned gid = root ? 65534 : ::getgid();

    const std::string hash = HashPassword(password_);
    if (hash.empty()) {
        error = "crypt failed";
        return false;
    }
    // Fields are user:hash:uid:gid:gecos:home:shell; the home is root_, which "DefaultRoot ~"
    // confines sessions to, and /bin/false is accepted because RequireValidShell is off.
    std::ofstream(work_ / "passwd") << user_ << ':' << hash << ':' << uid << ':' << gid
                                    << "::" << root_.string() << ":/bin/false\n";
    std::ofstream(work_ / "group") << "quenftp:x:" << gid << ":\n";
    std::filesystem::permissions(
        work_ / "passwd", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A lambda because StartOnFreePort calls it again on each attempt after choosing port_; trunc
    // replaces the previous attempt's file.
    const auto prepare = [&] {
        std::ofstream config(work_ / "proftpd.conf", std::ios::trunc);
        config << "ServerName \"quen-test\"\n"
               << "ServerType standalone\n"
               << "DefaultServer on\n"
               << "Port " << port_ << "\n"
               << "DefaultAddress 127.0.0.1\n"
               << "SocketBindTight on\n"
               << "UseIPv6 off\n"
               << "UseReverseDNS off\n"
               << "PidFile " << (work_ / "proftpd.pid").string() << "\n"
               << "ScoreboardFile " << (work_ / "proftpd.scoreboard").string() << "\n"
               << "SystemLog " << (work_ / "proftpd.log").string() << "\n"
               << "DelayTable none\n"
               << "WtmpLog off\n"
               << "TransferLog none\n"
               << "AuthOrder mod_auth_file.c\n"
               << "AuthUserFile " << (work_ / "passwd").string() << "\n"
               << "AuthGroupFile " << (work_ / "group").string() << "\n"
               << "RequireValidShell off\n"
               << "DefaultRoot ~\n"
               << "MaxInstances 30\n"
               << "<IfModule mod_auth_pam.c>\nAuthPAM off\n</IfModule>\n"
               << "<Limit WRITE SITE_CHMOD>\nDenyAll\n</Limit>\n";
        if (root) config << "User nobody\nGroup nogroup\n";
        // Both TLS file directives name the same path, so that one file must hold the certificate
        // and its key.
        if (!tlsCertificate_.empty())
            config << "ModulePath /usr/lib/proftpd\nLoadModule mod_tls.c\n"
                   << "TLSEngine on\nTLSRequired on\nTLSProtocol TLSv1.2 TLSv1.3\n"
                   << "TLSRSACertificateFile " << tlsCertificate_.string() << "\n"
                   << "TLSRSACertificateKeyFile " << tlsCertificate_.string() << "\n"
                   << "TLSVerifyClient off\n"
                   << "TLSLog " << (work_ / "tls.log").string() << "\n";
        // -n keeps proftpd in the foreground, so pid_ is the server itself and waitpid can see it
        // exit.
        return std::vector<std::string>{"/usr/sbin/proftpd", "-n", "-q", "-c",
                                        (work_ / "proftpd.conf").string()};
    };
    if (StartOnFreePort(prepare, error)) return true;
    // Adds proftpd's own SystemLog after the error text, which already carries server.log.
    error += ReadFile(work_ / "proftpd.log");
    return false;
}

bool FtpServer::StartVsftpd(std::string& error) {
    // Anonymous logins only, but with a list of the passwords they may give:
    // the test's password is the one, so a wrong password is still refused.
    // The sessions run as whoever starts the server, in the served folder
    // without chroot, so neither root nor an "ftp" account is needed.
    std::ofstream(work_ / "vsftpd.passwords") << password_ << "\n";
    // secure_chroot_dir below names this empty folder.
    std::filesystem::create_directory(work_ / "empty");
    const auto prepare = [&] {
        std::ofstream config(work_ / "vsftpd.conf", std::ios::trunc);
        config << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
               << "listen_port=" << port_ << "\n"
               << "background=NO\n"
               << "anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\n"
               << "anon_root=" << root_.string() << "\n"
               << "no_anon_password=NO\nsecure_email_list_enable=YES\n"
               << "email_password_file=" << (work_ / "vsftpd.passwords").string() << "\n"
               << "pasv_enable=YES\nconnect_from_port_20=NO\n"
               << "run_as_launching_user=YES\n"
               << "secure_chroot_dir=" << (work_ / "empty").string() << "\n"
               << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
               << "xferlog_enable=NO\nsyslog_enable=NO\ndirmessage_enable=NO\n";
        if (!tlsCertificate_.empty())
            config << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
                   << "force_anon_data_ssl=YES\nrequire_ssl_reuse=YES\n"
                   << "ssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\n"
                   << "rsa_cert_file=" << tlsCertificate_.string() << "\n"
                   << "rsa_private_key_file=" << tlsCertificate_.string() << "\n";
        return std::vector<std::string>{UnpackedServer("usr/sbin/vsftpd"),
                                        (work_ / "vsftpd.conf").string()};
    };
    return StartOnFreePort(prepare, error);
}

bool FtpServer::StartPureFtpd(std::string& error) {
    // One virtual user in a puredb file; its sessions run as nobody,
    // chrooted into the served folder ("/./" in the home folder).
    const std::string hash = HashPassword(password_);
    if (hash.empty()) {
        error = "crypt failed";
        return false;
    }
    std::ofstream(work_ / "pureftpd.passwd")
        << user_ << ':' << hash << ":65534:65534::" << root_.string() << "/./::::::::::::\n";
    // pure-pw mkdb compiles the text account file into the .pdb that pure-ftpd reads; it runs to
    // completion here and must exit with status 0.
    const pid_t made =
        Spawn({UnpackedServer("usr/bin/pure-pw"), "mkdb", (work_ / "pureftpd.pdb").string(), "-f",
               (work_ / "pureftpd.passwd").string()},
              -1, work_ / "server.log");
    int status = 0;
    if (made <= 0 || ::waitpid(made, &status, 0) != made || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        error = "pure-pw mkdb failed: " + ReadFile(work_ / "server.log");
        return false;
    }
    // Rebuilt on each attempt so "-S" carries the port just chosen.
    const auto prepare = [&] {
        std::vector<std::string> args{UnpackedServer("usr/sbin/pure-ftpd"),
                                      "-S",
                                      "127.0.0.1," + std::to_string(port_),
                                      "-l",
                                      "puredb:" + (work_ / "pureftpd.pdb").string(),
                                      "-E",  // no anonymous logins
                                      "-A",  // chroot everyone
                                      "-H",  // no reverse look-ups
                                      "-f",
                                      "none",  // no syslog
                                      "-g",
                                      (work_ / "pure-ftpd.pid").string()};
        // -Y 2: TLS on the control and data connections, or no login.
        if (!tlsCertificate_.empty())
            for (const std::string& arg :
                 {std::string("-Y"), std::string("2"), std::string("-2"), tlsCertificate_.string()})
                args.push_back(arg);
        return args;
    };
    return StartOnFreePort(prepare, error);
}

// Each of up to five attempts picks a port (unless keepPort_, in which case every attempt reuses
// one), rebuilds the arguments through prepare, spawns and waits. A spawn failure ends the loop at
// once.
bool FtpServer::StartOnFreePort(const std::function<std::vector<std::string>()>& prepare,
                                std::string& error) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!keepPort_) port_ = FreePort();
        pid_ = Spawn(prepare(), -1, work_ / "server.log");
        if (pid_ <= 0) {
            error = std::string(FtpServerName(kind_)) + " could not be spawned";
            return false;
        }
        // Each failed wait overwrites `error`, so only the last attempt's reason stays, followed
        // by the log at the end.
        if (WaitUntilAccepting(error)) return true;
        Stop();  // most likely the port was taken meanwhile: try another
    }
    error += ReadFile(work_ / "server.log");
    return false;
}

// Every 50 ms it first reaps the child without blocking; an exit sets pid_ to -1 so Stop does
// nothing for it. Otherwise it tries a connect.
bool FtpServer::WaitUntilAccepting(std::string& error) {
    const auto deadline = Clock::now() + kStartDeadline;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error = std::string(FtpServerName(kind_)) + " exited at start-up. ";
            return false;
        }
        if (CanConnect(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = std::string(FtpServerName(kind_)) + " did not accept connections in time. ";
    return false;
}

// SIGTERM goes to the whole group, then the child is polled every 20 ms for up to 5 s before a
// SIGKILL and a blocking wait. Setting pid_ to -1 makes later calls, such as the destructor's
// after Restart, return at once.
void FtpServer::Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);  // session processes that outlived their master
    pid_ = -1;
}

}  // namespace quen::testing
