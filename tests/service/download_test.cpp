// The HTTPS download against openssl s_server -WWW on 127.0.0.1, the CA search and the service
// address.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "config_test_support.h"
#include "deployment.h"
#include "fake_service/fake_service.h"
#include "platform/download.h"

namespace {

// Python's standard http.server with TLS: a missing file is answered with a 404 page.
constexpr char kPythonServer[] = R"(import functools, http.server, ssl, sys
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
                execlp("python3", "python3", "-c", kPythonServer, pki.certFile.c_str(), pki.keyFile.c_str(),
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
            const ssize_t count = poll(&ready, 1, 30000) > 0 ? read(output_, buffer, sizeof buffer) : 0;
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
    std::string Url(const std::string& file) const { return "https://localhost:" + port_ + "/" + file; }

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

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(pkiDir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(served.c_str(), 0755), 0);
        pki = ServiceTest::MakePki(pkiDir, {"localhost"});
        Support::WriteText(served + "/package.bin", "package bytes");
    }

    Support::TempDir dir;
    const std::string pkiDir = dir.File("pki");
    const std::string served = dir.File("served");
    const std::string destination = dir.File("lupdate.tar.gz");
    ServiceTest::Pki pki;
};

TEST_F(DownloadTest, FetchesIntoAPrivateFile)
{
    FileServer server(served, pki);
    Support::WriteText(destination, "older and longer content");
    chmod(destination.c_str(), 0644);
    Util::DownloadFile({pki.caFile, ""}, server.Url("package.bin"), destination, std::nullopt, std::nullopt,
                       std::string("user-without-proxy"), std::string("ignored"));
    EXPECT_EQ(Support::ReadText(destination), "package bytes");
    EXPECT_EQ(Support::StatOf(destination).st_mode & 0777, 0600u);
}

// An error page is not the file: status 404 fails, and neither the page nor an older file stays.
TEST_F(DownloadTest, ErrorStatusFailsAndLeavesNoFile)
{
    FileServer server(served, pki, FileServer::Python);
    Util::DownloadFile({pki.caFile, ""}, server.Url("package.bin"), destination, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt);
    EXPECT_EQ(Support::ReadText(destination), "package bytes");
    try {
        Util::DownloadFile({pki.caFile, ""}, server.Url("missing.bin"), destination, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(error.what(), std::string("Failed to download content: ") +
                                    curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR) + " (404)");
    }
    EXPECT_FALSE(std::filesystem::exists(destination));
}

// s_server sends no length: the bound holds on the bytes as they arrive.
TEST_F(DownloadTest, BodyPastTheBoundFailsAndLeavesNoFile)
{
    FileServer server(served, pki);
    Support::WriteText(served + "/big.bin", std::string(100 * 1024, 'x'));
    try {
        Util::DownloadFile({pki.caFile, ""}, server.Url("big.bin"), destination, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, 64 * 1024);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(error.what(), std::string("Failed to download content: ") + curl_easy_strerror(CURLE_WRITE_ERROR));
    }
    EXPECT_FALSE(std::filesystem::exists(destination));

    Util::DownloadFile({pki.caFile, ""}, server.Url("package.bin"), destination, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::string("package bytes").size());
    EXPECT_EQ(Support::ReadText(destination), "package bytes");
}

TEST_F(DownloadTest, UntrustedServerFailsAndLeavesNoFile)
{
    FileServer server(served, pki);
    Support::WriteText(destination, "from before");
    try {
        Util::DownloadFile(Util::GetCaCertificateLocations(), server.Url("package.bin"), destination, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(error.what(),
                  std::string("Failed to download content: ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
    }
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(DownloadTest, FailuresBeforeAnyTransfer)
{
    const struct {
        std::string url;
        std::string destination;
        std::string error;
    } cases[] = {
        {"https://localhost:1/x", dir.File("missing/file"), "Failed to open file for writing"},
        {"https://unresolvable.invalid/x", destination,
         std::string("Failed to download content: ") + curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)},
        // Code is fetched over https only.
        {"http://localhost:1/x", destination,
         std::string("Failed to download content: ") + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)},
        {"file:///etc/hostname", destination,
         std::string("Failed to download content: ") + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)},
    };
    for (const auto& test : cases) {
        try {
            Util::DownloadFile({pki.caFile, ""}, test.url, test.destination, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt);
            ADD_FAILURE() << "no exception for " << test.url;
        } catch (const std::logic_error& error) {
            EXPECT_EQ(error.what(), test.error) << test.url;
        }
        EXPECT_FALSE(std::filesystem::exists(test.destination)) << test.url;
    }
}

TEST(CaSearch, FindsTheSystemsCertificates)
{
    // This machine is Debian: the first candidates exist.
    EXPECT_EQ(Util::FindCaBundleFile(), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(Util::FindCaDirectory(), "/etc/ssl/certs");
    EXPECT_EQ(Util::GetCaCertificateLocations(),
              std::make_pair(std::string("/etc/ssl/certs/ca-certificates.crt"), std::string("/etc/ssl/certs")));
}

TEST(ServiceUrl, ShardsByTheUserNamesByteSum)
{
    const std::string domain = Deployment::kServiceDomain;
    const std::string prefix = Deployment::kServiceShardPrefix;
    EXPECT_EQ(Util::GetServiceUrl("", false), std::string("https://") + Deployment::kServiceDefaultHost + "/Halvern.asmx");
    EXPECT_EQ(Util::GetServiceUrl("abc", true), "https://" + prefix + "14." + domain + "/Halvern.asmx");
    EXPECT_EQ(Util::GetServiceUrl("ABC", false), "http://" + prefix + "14." + domain + "/Halvern.asmx");
    EXPECT_EQ(Util::GetServiceUrl("(", true), "https://" + prefix + "0." + domain + "/Halvern.asmx");  // 40
    EXPECT_EQ(Util::GetServiceUrl("\xff", true), "https://" + prefix + "15." + domain + "/Halvern.asmx");
    EXPECT_EQ(Util::GetServiceUrl(std::string(1000000, 'z'), true),
              "https://" + prefix + "0." + domain + "/Halvern.asmx");  // 122 * 10^6
}

}  // namespace
