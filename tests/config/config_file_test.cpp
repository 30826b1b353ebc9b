// Loading, reading, list walking and writing of the configuration document.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "config/config_file.h"
#include "support/config_test_support.h"
#include "support/log_capture.h"

namespace {

using namespace Core;

class ConfigFile : public ::testing::Test {
protected:
    // Loads "<config>" + body + "</config>".
    ConfigDocument& Load(const std::string& body)
    {
        Support::WriteText(path, "<config>" + body + "</config>");
        document = std::make_unique<ConfigDocument>(path);
        return *document;
    }
    XmlNode* Child(const char* name) { return GetRequiredNode(document->Root(), name); }

    std::string ErrorOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    Support::TempFolder dir;
    std::string path = dir.File("config.xml");
    std::unique_ptr<ConfigDocument> document;
};

TEST_F(ConfigFile, LoadingErrors)
{
    EXPECT_EQ(ErrorOf([&] { ConfigDocument missing(path); }), "cannot open file " + path);

    Support::WriteText(path, "<config><Account></config");
    EXPECT_NE(ErrorOf([&] { ConfigDocument broken(path); }), "");

    Support::WriteText(path, "<!-- no root --><settings/>");
    EXPECT_EQ(ErrorOf([&] { ConfigDocument rootless(path); }), "No 'config' node found");
}

TEST_F(ConfigFile, NodesAreFoundByExactName)
{
    Load("<!--c--><account/><Account id='2'/><Account id='3'/>");
    EXPECT_EQ(GetOptionalAttribute(GetOptionalNode(document->Root(), "Account"), "id"), "2");
    EXPECT_EQ(GetOptionalNode(document->Root(), "ACCOUNT"), nullptr);
    EXPECT_EQ(ErrorOf([&] { GetRequiredNode(document->Root(), "Proxy"); }), "No 'Proxy' node found");
}

TEST_F(ConfigFile, OptionalBoolAttributesAreExactChildAttributesAnyCase)
{
    struct Case {
        const char* attribute;  // nullptr: no attribute
        std::optional<bool> exact;
        std::optional<bool> anyCase;  // starting from none
    };
    const Case cases[] = {
        {"true", true, true}, {"false", false, false}, {"TRUE", std::nullopt, true},
        {"yes", std::nullopt, std::nullopt}, {nullptr, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Load(c.attribute ? std::string("<Ping Enabled='") + c.attribute + "'/>" : "<Ping/>");
        EXPECT_EQ(GetOptionalBoolAttribute(Child("Ping"), "Enabled"), c.exact) << (c.attribute ? c.attribute : "-");
        std::optional<bool> value;
        EXPECT_EQ(ReadChildOptionalBoolAttribute(document->Root(), "Ping", "Enabled", value), Child("Ping"));
        EXPECT_EQ(value, c.anyCase) << (c.attribute ? c.attribute : "-");
    }
    std::optional<bool> untouched = true;
    EXPECT_EQ(ReadChildOptionalBoolAttribute(nullptr, "Ping", "Enabled", untouched), nullptr);
    EXPECT_EQ(ReadChildOptionalBoolAttribute(document->Root(), "Other", "Enabled", untouched), nullptr);
    EXPECT_EQ(untouched, true);
    bool plain = true;
    Load("<Ping Enabled='FALSE'/>");
    ReadChildBoolAttribute(document->Root(), "Ping", "Enabled", plain);
    EXPECT_FALSE(plain);
}

TEST_F(ConfigFile, RequiredAttributesReportWhatIsWrong)
{
    Load("<Port Zero='0' Word='abc' Empty='' Big='70000' Mixed='12abc' Flag='Yes' Up='TRUE'/>");
    XmlNode* port = Child("Port");
    EXPECT_EQ(ErrorOf([&] { GetRequiredIntAttribute(port, "Zero", "Port", 1, 65535); }),
              "Values for 'Zero' attribute 'Port' node should be between 1 and 65535");
    EXPECT_EQ(ErrorOf([&] { GetRequiredIntAttribute(port, "Big", "Port", 1, 65535); }),
              "Values for 'Big' attribute 'Port' node should be between 1 and 65535");
    EXPECT_EQ(ErrorOf([&] { GetRequiredIntAttribute(port, "Word", "Port", 1, 65535); }),
              "Value for 'Word' attribute 'Port' node is not a valid number");
    EXPECT_EQ(ErrorOf([&] { GetRequiredIntAttribute(port, "Empty", "Port", 1, 65535); }),
              "Attribute 'Empty' for 'Port' node is invalid");
    EXPECT_EQ(ErrorOf([&] { GetRequiredAttribute(port, "Number", "Port"); }),
              "No 'Number' attribute found for 'Port' node");
    EXPECT_EQ(GetRequiredIntAttribute(port, "Mixed", "Port", 1, 65535), 12);
    EXPECT_EQ(ErrorOf([&] { GetRequiredBoolAttribute(port, "Flag", "Port"); }),
              "Value for 'Flag' attribute 'Port' node is invalid");
    EXPECT_TRUE(GetRequiredBoolAttribute(port, "Up", "Port"));

    std::uint16_t narrow = 443;
    int wide = 7;
    EXPECT_FALSE(TryGetIntAttribute(narrow, port, "Big", "Port", 1, 65535));
    EXPECT_FALSE(TryGetIntAttribute(wide, port, "Zero", "Port", 1, 65535));
    EXPECT_EQ(narrow, 443);
    EXPECT_EQ(wide, 7);
    EXPECT_TRUE(TryGetIntAttribute(narrow, port, "Mixed", "Port", 1, 65535));
    EXPECT_EQ(narrow, 12);
}

TEST_F(ConfigFile, NodeTextBool)
{
    Load("<a>True</a><b> true </b><c>false</c><d/>");
    bool a = false, b = false, c = true, d = true;
    ReadNodeTextBool(Child("a"), a);
    ReadNodeTextBool(Child("b"), b);
    ReadChildTextBool(document->Root(), "c", c);
    ReadChildTextBool(document->Root(), "d", d);
    ReadChildTextBool(document->Root(), "missing", d);
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_FALSE(c);
    EXPECT_TRUE(d);
}

TEST_F(ConfigFile, ListsRunFromTheFirstEntryToTheFirstComment)
{
    struct Case {
        const char* list;
        std::vector<std::string> names;  // the Name attributes of the entries, "" for text
    };
    const Case cases[] = {
        {"<S Name='1'/><!--stop--><S Name='2'/>", {"1"}},
        {"<S Name='1'/>\n\t <S Name='2'/>  <S Name='3'/>", {"1", "2", "3"}},
        {"<X Name='0'/><S Name='1'/><Daemon Name='2'/>", {"1", "2"}},
        {"<S Name='1'/>text<S Name='2'/>", {"1", "", "2"}},
        {"<!--c--><X/>", {}},
    };
    for (const Case& c : cases) {
        Load(std::string("<List>") + c.list + "</List>");
        std::vector<std::string> names;
        for (XmlNode* entry : GetListEntries(Child("List"), "S"))
            names.push_back(GetOptionalAttribute(entry, "Name").value_or(""));
        EXPECT_EQ(names, c.names) << c.list;
    }
    EXPECT_TRUE(GetListEntries(nullptr, "S").empty());
}

TEST_F(ConfigFile, WrittenDocumentKeepsCommentsAndReadsBackTheSame)
{
    Support::WriteText(path,
                    "<?xml version='1.0'?>\n<?tool keep?>\n<!-- head -->\n<config>\n  <!-- inner -->\n"
                    "  <Account Name=\"a &amp; &lt;b&gt; &quot;c&quot;\" Other='x'/>\n"
                    "  <debug>true</debug>\n  <Deep><Deeper><Leaf v='1'/></Deeper></Deep>\n</config>\n");
    {
        ConfigDocument loaded(path);
        ASSERT_TRUE(WriteConfigDocument(loaded.Document(), path, false));
    }
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!-- head -->\n"
        "<config>\n"
        "\t<!-- inner -->\n"
        "\t<Account Name='a &amp; &lt;b&gt; \"c\"' Other=\"x\"/>\n"
        "\t<debug>true</debug>\n"
        "\t<Deep>\n"
        "\t\t<Deeper>\n"
        "\t\t\t<Leaf v=\"1\"/>\n"
        "\t\t</Deeper>\n"
        "\t</Deep>\n"
        "</config>\n";
    EXPECT_EQ(Support::ReadText(path), expected);
    EXPECT_TRUE(Support::XmlLintAccepts(path));

    ConfigDocument again(path);
    EXPECT_EQ(GetOptionalAttribute(GetRequiredNode(again.Root(), "Account"), "Name"), "a & <b> \"c\"");
    EXPECT_EQ(Support::ReadText(path), expected);
}

TEST_F(ConfigFile, NewFileIsPrivateAndExistingFileKeepsOwnerAndMode)
{
    Load("<Account/>");
    ASSERT_TRUE(WriteConfigDocument(document->Document(), dir.File("new.xml"), true));
    EXPECT_EQ(Support::StatOf(dir.File("new.xml")).st_mode & 07777, 0600u);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Configuration file successfully updated."));

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 1234, 2345), 0);
    }
    const struct stat before = Support::StatOf(path);
    ASSERT_TRUE(WriteConfigDocument(document->Document(), path, false));
    const struct stat after = Support::StatOf(path);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(Support::Listing(dir.Path()), "config.xml new.xml");
}

TEST_F(ConfigFile, LinksAreFollowedToTheFileTheyNameWithinABound)
{
    Load("<Account/>");
    const std::string target = dir.File("target.xml");
    const std::string link = dir.File("link.xml");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);  // a link to a file yet to be made
    ASSERT_TRUE(WriteConfigDocument(document->Document(), link, false));
    EXPECT_EQ(Support::ReadText(target), Support::ReadText(link));
    EXPECT_EQ(Support::StatOf(target).st_mode & 07777, 0600u);

    ASSERT_EQ(::symlink("loop.xml", dir.File("loop.xml").c_str()), 0);
    Support::ClearLog();
    EXPECT_FALSE(WriteConfigDocument(document->Document(), dir.File("loop.xml"), false));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not write to configuration file"));
    EXPECT_EQ(Support::Listing(dir.Path()), "config.xml link.xml loop.xml target.xml");
}

TEST_F(ConfigFile, FailedWriteLeavesTheFileAsItWas)
{
    Load("<Account Token='t'/><!-- padding " + std::string(20000, 'x') + " -->");
    const std::string original = Support::ReadText(path);
    Support::ClearLog();

    // A folder that does not exist.
    EXPECT_FALSE(WriteConfigDocument(document->Document(), dir.File("none/config.xml"), true));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Could not write to configuration file"));

    // Writes that fail part-way: the file-size limit stops the temporary file at 4 KiB.
    const auto writeWithSizeLimit = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(WriteConfigDocument(document->Document(), path, false) ? 1 : 0);
    };
    EXPECT_EXIT(writeWithSizeLimit(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Support::ReadText(path), original);
    EXPECT_EQ(Support::Listing(dir.Path()), "config.xml");
}

}  // namespace
