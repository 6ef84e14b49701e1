#pragma once

// Web servers for the HTTP(S) tests, started on free loopback ports in a
// temporary folder and stopped with the object: nginx (one plain and one TLS
// listener, the certificate from a test CA made with the openssl command),
// and a small Python server that cuts its first reply short, which nginx
// does not do on demand.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"
#include "zip_fixtures.h"

extern char** environ;

namespace quen::testing {

// A child process, ended (SIGTERM, then waited for) with the object.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~ChildProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// True once 127.0.0.1:`port` accepts a connection, within ten seconds.
inline bool WaitForListener(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A temporary folder removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quen-web-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// nginx serving www/ of its folder on a plain port and a TLS port (HTTP/2
// offered), with a certificate for localhost and 127.0.0.1 signed by a CA
// made for this server alone (ca.pem). `extra` is put into both server
// blocks: locations for redirects and refusals; "@PLAIN_PORT@" in it stands
// for the plain port.
class NginxServer {
public:
    explicit NginxServer(const std::string& extra = {}) {
        const auto& root = folder_.path();
        std::filesystem::create_directories(root / "www");
        const std::string q = ShellQuote(root.string());
        // EC keys: quick to make on a loaded machine.
        const std::string make =
            "cd " + q +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=QuenTestCA 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null"
            " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.cnf"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out server.pem -days 2 -extfile san.cnf 2>/dev/null";
        if (RunShell(make) != 0) return;
        plainPort_ = FreePort();
        tlsPort_ = FreePort();
        const std::string r = root.string();
        std::string conf;
        if (::geteuid() == 0) conf += "user root;\n";  // else nginx would switch to nobody
        conf += "worker_processes 1;\nerror_log " + r + "/error.log;\npid " + r +
                "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log " + r +
                "/access.log;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += " " + std::string(temp) + "_temp_path " + r + "/" + temp + ";\n";
        std::string locations = extra;
        for (std::size_t at; (at = locations.find("@PLAIN_PORT@")) != std::string::npos;)
            locations.replace(at, 12, std::to_string(plainPort_));
        conf += " server {\n  listen 127.0.0.1:" + std::to_string(plainPort_) + ";\n  root " + r +
                "/www;\n" + locations + " }\n";
        conf += " server {\n  listen 127.0.0.1:" + std::to_string(tlsPort_) +
                " ssl http2;\n  ssl_certificate " + r + "/server.pem;\n  ssl_certificate_key " + r +
                "/server.key;\n  root " + r + "/www;\n" + locations + " }\n}\n";
        WriteFile(root / "nginx.conf", conf);
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "nginx", "-p", r, "-c", r + "/nginx.conf", "-g", "daemon off;"});
        ready_ = process_->running() && WaitForListener(plainPort_) && WaitForListener(tlsPort_);
    }

    bool ready() const { return ready_; }
    std::uint16_t plainPort() const { return plainPort_; }
    std::uint16_t tlsPort() const { return tlsPort_; }
    std::string caFile() const { return (folder_.path() / "ca.pem").string(); }
    std::string httpUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(plainPort_) + path;
    }
    std::string httpsUrl(const std::string& path) const {
        return "https://localhost:" + std::to_string(tlsPort_) + path;
    }
    // Puts a file under the served folder ("patches/QuenVerInfo.ver").
    void Put(const std::string& relative, std::string_view bytes) const {
        const auto target = folder_.path() / "www" / relative;
        std::filesystem::create_directories(target.parent_path());
        WriteFile(target, bytes);
    }
    std::string AccessLog() const { return ReadFile(folder_.path() / "access.log"); }

private:
    TempFolder folder_;
    std::uint16_t plainPort_ = 0;
    std::uint16_t tlsPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// A plain HTTP server for a few files; the first GET of `cutName` without a
// Range sends the full Content-Length but only `cutAt` bytes and then closes; HEAD and later
// GETs (206 for a Range) are served whole, with a fixed ETag. Every Range
// header it receives is appended to ranges.log.
class CuttingServer {
public:
    // `honourRanges` false: a Range request is logged and answered with the
    // whole file (200), as servers without range support do.
    CuttingServer(const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& cutName, std::size_t cutAt, bool honourRanges = true) {
        for (const auto& [name, body] : files) WriteFile(folder_.path() / name, body);
        port_ = FreePort();
        WriteFile(folder_.path() / "server.py", R"PY(
import http.server, os, sys
folder, port, cut_name, cut = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
honour_ranges = sys.argv[5] == "1"
state = {"cut": False}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def head(self):
        path = os.path.join(folder, self.path.lstrip("/"))
        if not os.path.isfile(path) or "/" in self.path.lstrip("/"):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers()
            return None
        return open(path, "rb").read()
    def do_HEAD(self):
        data = self.head()
        if data is None: return
        self.send_response(200); self.send_header("Content-Length", str(len(data)))
        self.send_header("ETag", '"fixed"'); self.end_headers()
    def do_GET(self):
        data = self.head()
        if data is None: return
        ranged = self.headers.get("Range")
        if ranged:
            with open(os.path.join(folder, "ranges.log"), "a") as log:
                log.write(ranged + " " + str(self.headers.get("If-Range")) + "\n")
        if ranged and honour_ranges:
            start = int(ranged.split("=")[1].split("-")[0])
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
            self.send_header("Content-Length", str(len(data) - start))
            self.send_header("ETag", '"fixed"'); self.end_headers()
            self.wfile.write(data[start:])
            return
        self.send_response(200); self.send_header("Content-Length", str(len(data)))
        self.send_header("ETag", '"fixed"'); self.end_headers()
        if not state["cut"] and self.path == "/" + cut_name and len(data) > cut:
            state["cut"] = True
            self.wfile.write(data[:cut]); self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY");
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "python3", (folder_.path() / "server.py").string(), folder_.path().string(),
            std::to_string(port_), cutName, std::to_string(cutAt), honourRanges ? "1" : "0"});
        ready_ = process_->running() && WaitForListener(port_);
    }

    bool ready() const { return ready_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string RangesLog() const { return ReadFile(folder_.path() / "ranges.log"); }

private:
    TempFolder folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

}  // namespace quen::testing
