// Serves the files of a folder over https on 127.0.0.1 with a certificate of the test PKI.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "fake_service/fake_service.h"
#include "support/wait.h"

namespace ServiceTest {

// Python's standard http.server with TLS: a missing file is answered with a 404 page.
inline constexpr char kPythonServer[] = R"(import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=".")
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ACCEPT 127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
)";

// Serves the files of a folder over https on 127.0.0.1: openssl s_server -WWW, or Python's server.
class FileServer {
public:
    enum Kind { OpenSsl, Python };

    FileServer(const std::string& folder, const ServiceTest::Pki& pki, Kind kind = OpenSsl)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent || chdir(folder.c_str()) != 0)
                _exit(1);
            dup2(ends[1], STDOUT_FILENO);
            if (kind == Python)
                execl(VEXHOLM_PYTHON3, "python3", "-c", kPythonServer, pki.certFile.c_str(), pki.keyFile.c_str(),
                      static_cast<char*>(nullptr));
            else
                execlp("openssl", "openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert",
                       pki.certFile.c_str(), "-key", pki.keyFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        output_ = ends[0];
        // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
        std::string text;
        pollfd ready{output_, POLLIN, 0};
        std::size_t accept = std::string::npos;
        while ((accept = text.find("ACCEPT ")) == std::string::npos || text.find('\n', accept) == std::string::npos) {
            char buffer[128];
            const int wait = static_cast<int>(std::chrono::milliseconds(Support::kGenerousDeadline).count());
            const ssize_t count = poll(&ready, 1, wait) > 0 ? read(output_, buffer, sizeof buffer) : 0;
            if (count <= 0) {
                Stop();
                throw std::runtime_error("s_server did not start");
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
        const std::string line = text.substr(accept, text.find('\n', accept) - accept);
        port_ = line.substr(line.rfind(':') + 1);
    }
    ~FileServer() { Stop(); }
    std::string Url(const std::string& file, const std::string& host = "localhost") const
    {
        return "https://" + host + ":" + port_ + "/" + file;
    }

private:
    void Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (output_ >= 0) {
            close(output_);
            output_ = -1;
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string port_;
};

}  // namespace ServiceTest
