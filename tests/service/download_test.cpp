// The HTTPS download against openssl s_server -WWW on 127.0.0.1 (its check of the server's
// certificate and host included), the CA search and the service address.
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
#include <string>
#include <utility>

#include "fake_service/fake_service.h"
#include "platform/download.h"
#include "support/config_test_support.h"
#include "support/file_server.h"

namespace {

using ServiceTest::FileServer;

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(pkiDir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(served.c_str(), 0755), 0);
        pki = ServiceTest::MakePki(pkiDir, {"localhost"});
        Support::WriteText(served + "/package.bin", "package bytes");
    }

    Support::TempFolder dir;
    const std::string pkiDir = dir.File("pki");
    const std::string served = dir.File("served");
    const std::string destination = dir.File("lupdate.tar.gz");
    ServiceTest::Pki pki;

    // Fetches the URL trusting the CAs given, and expects it refused as a server that failed
    // verification, with no file left at the destination.
    void ExpectUnverifiedAndNoFile(const std::pair<std::string, std::string>& caLocations, const std::string& url)
    {
        try {
            Util::DownloadFile(caLocations, url, destination, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(error.what(),
                      std::string("Failed to download content: ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
        }
        EXPECT_FALSE(std::filesystem::exists(destination));
    }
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
    ExpectUnverifiedAndNoFile(Util::GetCaCertificateLocations(), server.Url("package.bin"));
}

// The download keeps libcurl's full check of the server's host: a certificate signed by a CA it
// trusts whose name would fit the host only as a pattern is refused, and nothing is fetched.
TEST_F(DownloadTest, CertificateThatDoesNotNameTheHostIsRefused)
{
    const struct {
        const char* name;  // the certificate's only name
        const char* host;
    } cases[] = {
        {"localhos-", "localhost"},  // '-' for any one character
        {"*", "localhost"},  // '*' for the whole name
        {"l*", "localhost"},  // a partial wildcard
        {"*host", "localhost"},  // a wildcard glued to a label
        {"127.0.0.1", "127.0.0.1"},  // a DNS name that spells the address
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string caseDir = dir.File("pki-" + std::to_string(++number));
        ASSERT_EQ(mkdir(caseDir.c_str(), 0700), 0);
        const ServiceTest::Pki casePki = ServiceTest::MakePki(caseDir, {c.name});
        FileServer server(served, casePki);
        ExpectUnverifiedAndNoFile({casePki.caFile, ""}, server.Url("package.bin", c.host));
    }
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

}  // namespace
