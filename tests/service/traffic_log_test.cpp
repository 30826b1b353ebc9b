// The masked traffic logs: what is masked, however the stream is cut, and how the files are
// opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "service/traffic_log.h"
#include "support/config_test_support.h"

namespace {

// Masks the text in one piece and in pieces of every size from 1 to 7; all must agree.
std::string Masked(const std::string& text)
{
    std::string whole;
    Core::TrafficMask().Filter(text.data(), text.size(), whole);
    for (std::size_t piece = 1; piece <= 7; ++piece) {
        Core::TrafficMask mask;
        std::string cut;
        for (std::size_t at = 0; at < text.size(); at += piece)
            mask.Filter(text.data() + at, std::min(piece, text.size() - at), cut);
        EXPECT_EQ(cut, whole) << "pieces of " << piece;
    }
    return whole;
}

// A Request that never ends is held only up to the bound; its arguments are masked then.
TEST(TrafficMask, AnOverlongRequestIsReleasedWithItsArgumentsMasked)
{
    Core::TrafficMask mask;
    std::string out;
    const std::string start = "<a:Request><a:Arguments>secret</a:Arguments><a:Other>";
    mask.Filter(start.data(), start.size(), out);
    EXPECT_EQ("<a:Request>", out) << "held from the end of its start tag";
    const std::string filler(Core::TrafficMask::kMaxHeldRequest, 'f');
    mask.Filter(filler.data(), filler.size(), out);
    EXPECT_EQ(0u, out.find("<a:Request><a:Arguments>********</a:Arguments><a:Other>fff")) << out.substr(0, 80);
    const std::string end = "</a:Other><a:Arguments>later</a:Arguments><a:Command>RESTART</a:Command></a:Request>";
    mask.Filter(end.data(), end.size(), out);
    EXPECT_EQ(std::string::npos, out.find("secret"));
    EXPECT_EQ(std::string::npos, out.find("later"));
    EXPECT_NE(std::string::npos, out.find("</a:Request>"));
}

TEST(TrafficMask, MasksSecretsAndNothingElse)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"POST /Halvern.asmx HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer abc.def\r\nSOAPAction: \"x\"\r\n\r\n",
         "POST /Halvern.asmx HTTP/1.1\r\nHost: a\r\nAuthorization: ********\r\nSOAPAction: \"x\"\r\n\r\n"},
        {"CONNECT h:1 HTTP/1.1\r\nproxy-authorization: Basic dTpw\r\n\r\n",
         "CONNECT h:1 HTTP/1.1\r\nproxy-authorization: ********\r\n\r\n"},
        {"<ns1:username>u</ns1:username><ns1:password>p&amp;w</ns1:password><ns1:computerIdentifier>id",
         "<ns1:username>u</ns1:username><ns1:password>********</ns1:password><ns1:computerIdentifier>id"},
        {"<password xmlns=\"urn:x\">secret</password><x>1</x>",
         "<password xmlns=\"urn:x\">********</password><x>1</x>"},
        {"<ns1:password></ns1:password>", "<ns1:password>********</ns1:password>"},
        {"<ns1:password/><ns1:x>kept</ns1:x>", "<ns1:password/><ns1:x>kept</ns1:x>"},
        {"<a:Jwt><![CDATA[e.y.j]]></a:Jwt><a:Ttl>5</a:Ttl>", "<a:Jwt>********</a:Jwt><a:Ttl>5</a:Ttl>"},
        {"<ns1:authenticationToken>t</ns1:authenticationToken>",
         "<ns1:authenticationToken>********</ns1:authenticationToken>"},
        {"<ns1:ProxyPassword a='>'>p</ns1:ProxyPassword>", "<ns1:ProxyPassword a='>'>********</ns1:ProxyPassword>"},
        {"<ns1:Request><ns1:Command>CHANGE_PASSWORD</ns1:Command><ns1:Arguments>12[>x1x2x3x4x5<]new</ns1:Arguments>"
         "</ns1:Request><ns1:Request><ns1:Command>RESTART</ns1:Command><ns1:Arguments>now</ns1:Arguments></ns1:Request>",
         "<ns1:Request><ns1:Command>CHANGE_PASSWORD</ns1:Command><ns1:Arguments>********</ns1:Arguments>"
         "</ns1:Request><ns1:Request><ns1:Command>RESTART</ns1:Command><ns1:Arguments>now</ns1:Arguments></ns1:Request>"},
        {"<ns1:Command>CHANGE_TOKEN</ns1:Command><ns1:Arguments>tok</ns1:Arguments>",
         "<ns1:Command>CHANGE_TOKEN</ns1:Command><ns1:Arguments>********</ns1:Arguments>"},
        // By number and with the arguments first: decided once the Request is complete.
        {"<a:Request><a:Arguments>s1</a:Arguments><a:Command>CHANGE_PASSWORD</a:Command></a:Request>",
         "<a:Request><a:Arguments>********</a:Arguments><a:Command>CHANGE_PASSWORD</a:Command></a:Request>"},
        {"<a:Request><a:Command> 36 </a:Command><a:Arguments>s2</a:Arguments></a:Request>",
         "<a:Request><a:Command> 36 </a:Command><a:Arguments>********</a:Arguments></a:Request>"},
        {"<a:Request>\n <a:Arguments a='1'>s3</a:Arguments>\n <a:Command>315</a:Command>\n</a:Request>x",
         "<a:Request>\n <a:Arguments a='1'>********</a:Arguments>\n <a:Command>315</a:Command>\n</a:Request>x"},
        {"<a:Request><a:Arguments>keep</a:Arguments><a:Command>361</a:Command></a:Request>",
         "<a:Request><a:Arguments>keep</a:Arguments><a:Command>361</a:Command></a:Request>"},
        {"<a:Request/><a:Arguments>open</a:Arguments>", "<a:Request/><a:Arguments>open</a:Arguments>"},
        {"<ns1:Message>Authorization: none</ns1:Message>", "<ns1:Message>Authorization: none</ns1:Message>"},
        {"<?xml version=\"1.0\"?><ns1:Passwords_hint>x</ns1:Passwords_hint>",
         "<?xml version=\"1.0\"?><ns1:Passwords_hint>x</ns1:Passwords_hint>"},
        // Group policies carry third-party credentials.
        {"<ns1:SerialNumber>7</ns1:SerialNumber><ns1:PolicyProtoBytes>CgRzZWNy</ns1:PolicyProtoBytes>",
         "<ns1:SerialNumber>7</ns1:SerialNumber><ns1:PolicyProtoBytes>********</ns1:PolicyProtoBytes>"},
        {"<ns1:GetGroupPolicyBytesResult>CgRz</ns1:GetGroupPolicyBytesResult>",
         "<ns1:GetGroupPolicyBytesResult>********</ns1:GetGroupPolicyBytesResult>"},
        {"<ns1:Xml>&lt;p/&gt;</ns1:Xml>", "<ns1:Xml>********</ns1:Xml>"},
        {"<ns1:ProfilesDataItem><ns1:Key>3</ns1:Key><ns1:Value>H4sI</ns1:Value></ns1:ProfilesDataItem>"
         "<ns1:Variable><ns1:Value>kept</ns1:Value></ns1:Variable>",
         "<ns1:ProfilesDataItem><ns1:Key>3</ns1:Key><ns1:Value>********</ns1:Value></ns1:ProfilesDataItem>"
         "<ns1:Variable><ns1:Value>kept</ns1:Value></ns1:Variable>"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(Masked(test.in), test.out) << test.in;
}

class TrafficLogFile : public ::testing::Test {
protected:
    Support::TempFolder dir;
    const std::string path = dir.File("vexholm_inbound.log");

    void Append(const std::string& text)
    {
        std::FILE* log = Core::OpenTrafficLog(path);
        ASSERT_NE(log, nullptr);
        std::fwrite(text.data(), 1, text.size(), log);
        ASSERT_EQ(std::fclose(log), 0);
    }
};

TEST_F(TrafficLogFile, CreatedPrivateAndAppendedMasked)
{
    Append("<ns1:password>one</ns1:password>");
    Append("\nsecond");
    EXPECT_EQ(Support::ReadText(path), "<ns1:password>********</ns1:password>\nsecond");
    EXPECT_EQ(Support::StatOf(path).st_mode & 0777, 0600u);

    chmod(path.c_str(), 0644);
    Append("!");
    EXPECT_EQ(Support::StatOf(path).st_mode & 0777, 0600u);
}

TEST_F(TrafficLogFile, EmptiedOnceItHoldsOneMebibyte)
{
    Support::WriteText(path, std::string(Core::kTrafficLogLimit - 1, 'x'));
    Append("new");
    EXPECT_EQ(Support::StatOf(path).st_size, Core::kTrafficLogLimit + 2);

    Support::WriteText(path, std::string(Core::kTrafficLogLimit, 'x'));
    Append("new");
    EXPECT_EQ(Support::ReadText(path), "new");
}

TEST_F(TrafficLogFile, NeverThroughALinkOrIntoSomethingElse)
{
    const std::string target = dir.File("target");
    Support::WriteText(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(Core::OpenTrafficLog(path), nullptr);
    EXPECT_EQ(Support::ReadText(target), "keep");

    const std::string folder = dir.File("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(Core::OpenTrafficLog(folder), nullptr);
    EXPECT_EQ(Core::OpenTrafficLog(dir.File("missing/log")), nullptr);
}

}  // namespace
