#include "platform/codecs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "deployment.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command) {
    const Support::ToolRun run = Support::RunShell(command);
    EXPECT_EQ(run.exitCode, 0) << command;
    return run.output;
}

std::string RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Compressible text that is not a repetition of one pattern.
std::string Words(std::size_t count) {
    static const char* const kWords[] = {"disk ", "usage ", "alert\n", "ok ", "\xC3\xA9t\xC3\xA9 ", "42 "};
    std::mt19937 random(3);
    std::string text;
    while (text.size() < count) text += kWords[random() % 6];
    return text;
}

std::string Hex(const std::string& bytes) {
    return Util::ToHexString(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

TEST(Codecs, Base64DecodeEdgeCases) {
    struct Case {
        const char* in;
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {"QQ", true, "A"},       {"QQ==", true, "A"},      {"QQ=", true, "A"},
        {"QQ==QUJD", true, "AABC"}, {"Pz8/", true, "???"},  {"Pz8_", true, "???"},
        {"-_+/", true, "\xFB\xFF\xBF"}, {"", true, ""},     {"Q", false, ""},
        {"QQ=!", false, "A"},    {"QQ<<", false, "A"},     {"QUJD\nQQ", false, "ABC"},
        {"QQ=B", false, "A"},    {"=QQ=", false, ""},
    };
    for (const Case& c : cases) {
        std::string out = "previous";
        EXPECT_EQ(Util::Base64Decode(out, c.in), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(Codecs, Base64DecodeReadsWhatTheBase64ToolWrites) {
    Support::TempFolder scratch;
    for (std::size_t size : {1, 2, 3, 100, 1001}) {
        const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
        const std::string file = scratch.Write("in", bytes);
        std::string out;
        EXPECT_TRUE(Util::Base64Decode(out, Shell("base64 -w0 " + file)));
        EXPECT_EQ(out, bytes) << size;
        // The URL-safe alphabet without padding, as in a bearer token.
        EXPECT_TRUE(Util::Base64Decode(out, Shell("base64 -w0 " + file + " | tr '+/' '-_' | tr -d =")));
        EXPECT_EQ(out, bytes) << size;
    }
}

TEST(Codecs, GzipDecompressReadsWhatGzipWrites) {
    Support::TempFolder scratch;
    for (const std::string& text : {std::string("hello"), Words(300000), RandomBytes(70000, 1)}) {
        const std::string gz = Shell("gzip -c " + scratch.Write("in", text));
        std::string out = "previous";
        EXPECT_TRUE(Util::GzipDecompress(out, gz));
        EXPECT_EQ(out, text);
    }
}

TEST(Codecs, GzipDecompressFailsOnIncompleteOrForeignInput) {
    Support::TempFolder scratch;
    const std::string hello = Shell("gzip -c " + scratch.Write("hello", "hello"));
    const std::string big = Shell("gzip -c " + scratch.Write("big", Words(100000)));
    const std::string zlib = Shell("printf hello | " + std::string(VEXHOLM_PYTHON3) +
                                   " -c 'import sys, zlib; "
                                   "sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'");
    ASSERT_FALSE(zlib.empty());
    std::string corrupt = big;
    corrupt[big.size() / 2] ^= 0x55;

    for (const std::string& in : {std::string(), hello.substr(0, hello.size() / 2), hello.substr(0, hello.size() - 1),
                                  big.substr(0, big.size() / 2), zlib, std::string("hello"), corrupt}) {
        std::string out = "previous";
        EXPECT_FALSE(Util::GzipDecompress(out, in)) << in.size();
        EXPECT_EQ(out, "previous");
    }
}

TEST(Codecs, GzipDecompressRefusesOutputPastItsBound) {
    const std::string bomb = Shell("head -c " + std::to_string(Util::kGzipMaxOutput + 1) + " /dev/zero | gzip -c");
    const std::string fits = Shell("head -c " + std::to_string(Util::kGzipMaxOutput) + " /dev/zero | gzip -c");
    std::string out = "previous";
    EXPECT_FALSE(Util::GzipDecompress(out, bomb));
    EXPECT_EQ(out, "previous");
    EXPECT_TRUE(Util::GzipDecompress(out, fits));
    EXPECT_EQ(out.size(), Util::kGzipMaxOutput);
}

TEST(Codecs, GzipDecompressReadsTheFirstMemberOnly) {
    Support::TempFolder scratch;
    const std::string first = Shell("gzip -c " + scratch.Write("a", "first"));
    const std::string second = Shell("gzip -c " + scratch.Write("b", "second"));
    std::string out;
    EXPECT_TRUE(Util::GzipDecompress(out, first + second));
    EXPECT_EQ(out, "first");
}

TEST(Codecs, FormatByteSize) {
    struct Case {
        std::uint64_t bytes;
        int mode;
        const char* text;
    };
    const Case cases[] = {
        {0, 1, "0 B"},           {999, 1, "999 B"},          {1000, 1, "1.00 KB"},
        {1500, 1, "1.50 KB"},    {15500, 1, "15.5 KB"},      {99499, 1, "99.5 KB"},
        {99500, 1, "100 KB"},    {120000, 1, "120 KB"},      {999499, 1, "999 KB"},
        {999500, 1, "1.00 MB"},  {2500000000ULL, 1, "2.50 GB"}, {1000000000000000ULL, 1, "1000 TB"},
        {18446744073709551615ULL, 1, "18446744 TB"},         {1500, 0, "2 KB"},
        {999, 0, "999 B"},       {15500, 0, "16 KB"},
    };
    for (const Case& c : cases) EXPECT_EQ(Util::FormatByteSize(c.bytes, c.mode), c.text) << c.bytes;
}

TEST(Codecs, HexBothWays) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(Util::ToHexString(bytes, 4), "000fabff");
    EXPECT_EQ(Util::ToHexString(bytes, 0), "");

    struct Case {
        const char* text;
        int count;
        unsigned char first;
    };
    for (const Case& c : {Case{"abc", 1, 0xAB}, Case{"aB", 1, 0xAB}, Case{"00Ff", 2, 0x00}}) {
        unsigned char buffer[4] = {0x11, 0x11, 0x11, 0x11};
        EXPECT_EQ(Util::FromHexString(buffer, c.text), c.count) << c.text;
        EXPECT_EQ(buffer[0], c.first) << c.text;
        EXPECT_EQ(buffer[c.count], 0x11) << c.text;
    }

    auto error = [](const std::string& text, std::size_t size) -> std::string {
        unsigned char buffer[4] = {0x11, 0x11, 0x11, 0x11};
        try {
            Util::FromHexString(buffer, size, text);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(error("g0", 4), "Failed to parse hex string");
    EXPECT_EQ(error("", 4), "Failed to make data from hex");
    EXPECT_EQ(error("a", 4), "Failed to make data from hex");
    EXPECT_EQ(error("0011223344", 4), "Hex string too long for buffer");

    // A text too long for the buffer writes nothing.
    unsigned char small[2] = {0x11, 0x11};
    EXPECT_THROW(Util::FromHexString(small, sizeof small, "aabbcc"), std::runtime_error);
    EXPECT_EQ(small[0], 0x11);
}

TEST(Codecs, DigestsMatchTheCoreutilsTools) {
    Support::TempFolder scratch;
    for (const std::string& text : {std::string(), std::string("abc"), std::string("a\0b\n", 4), RandomBytes(1 << 20, 9)}) {
        const std::string file = scratch.Write("in", text);
        const std::string md5 = Util::Md5Hex(text);
        const std::string sha = Util::Sha256Hex(text);
        EXPECT_EQ(md5.size(), 32U);
        EXPECT_EQ(sha.size(), 64U);
        EXPECT_EQ(md5, Shell("md5sum < " + file).substr(0, 32));
        EXPECT_EQ(sha, Shell("sha256sum < " + file).substr(0, 64));
    }
    EXPECT_EQ(Util::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Codecs, DerivedKeyAndMarker) {
    const std::string key = Util::DeriveEncryptionKey("Admin");
    const std::string marker = Util::DeriveEncryptionMarker("Admin");
    for (const std::string& text : {key, marker, Util::DeriveEncryptionKey(""), Util::DeriveEncryptionMarker("")}) {
        EXPECT_EQ(text.size(), 32U);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    }
    EXPECT_EQ(key, Util::DeriveEncryptionKey("aDMIN"));
    EXPECT_NE(marker, Util::DeriveEncryptionMarker("aDMIN"));
    EXPECT_NE(key, Util::DeriveEncryptionKey("Admin2"));
    EXPECT_NE(marker, Util::DeriveEncryptionMarker("Admin2"));
    EXPECT_NE(key, marker);
    EXPECT_NE(key, Util::Md5Hex("admin"));
}

TEST(Codecs, EncryptedStringForm) {
    struct Case {
        std::size_t plaintext;
        std::size_t stored;
    };
    for (const Case& c : {Case{1, 64}, Case{15, 64}, Case{16, 96}, Case{31, 96}, Case{32, 128}}) {
        const std::string plaintext(c.plaintext, 'p');
        std::string stored;
        ASSERT_TRUE(Util::EncryptString(stored, plaintext, "operator"));
        EXPECT_EQ(stored.size(), c.stored) << c.plaintext;
        EXPECT_EQ(stored.find(Util::DeriveEncryptionMarker("operator")), 11U);
        EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(Util::IsEncryptedString(stored, "operator"));
        EXPECT_FALSE(Util::IsEncryptedString(stored, "Operator"));
        EXPECT_FALSE(Util::IsEncryptedString(stored, "other"));

        std::string again;
        ASSERT_TRUE(Util::EncryptString(again, plaintext, "operator"));
        EXPECT_EQ(again, stored);  // the initialisation vector is fixed
    }

    std::string out = "previous";
    EXPECT_FALSE(Util::EncryptString(out, "", "operator"));
    EXPECT_FALSE(Util::EncryptString(out, "secret", ""));
    EXPECT_EQ(out, "previous");
}

TEST(Codecs, EncryptedStringsOpenWithTheOpensslTool) {
    Support::TempFolder scratch;
    const std::string iv(Deployment::kCryptIv);
    const std::string passphrase = "Ops.Team";
    const std::string key = Util::DeriveEncryptionKey(passphrase);
    for (const std::string& plaintext : {std::string("p@ss w\xC3\xB6rd"), std::string(16, 'x'), Words(200000)}) {
        std::string stored;
        ASSERT_TRUE(Util::EncryptString(stored, plaintext, passphrase));
        const std::string hex = stored.substr(0, 11) + stored.substr(11 + 32);
        const std::string cipherFile = scratch.Write("cipher", hex);
        const std::string opened =
            Shell("tr a-f A-F < " + cipherFile + " | basenc --base16 -d | openssl enc -d -aes-256-cbc -K " + Hex(key) + " -iv " + Hex(iv));
        EXPECT_EQ(opened, plaintext);

        // Encrypting with the tool gives the same bytes.
        const std::string plainFile = scratch.Write("plain", plaintext);
        const std::string sealed = Shell("openssl enc -e -aes-256-cbc -K " + Hex(key) + " -iv " + Hex(iv) + " -in " +
                                       plainFile + " | basenc --base16 -w0 | tr A-F a-f");
        EXPECT_EQ(sealed, hex);

        std::string decrypted;
        ASSERT_TRUE(Util::DecryptString(decrypted, stored, passphrase));
        EXPECT_EQ(decrypted, plaintext);
    }
}

TEST(Codecs, DecryptStringRefusesWhatItCannotRead) {
    std::string stored;
    ASSERT_TRUE(Util::EncryptString(stored, "secret", "operator"));
    std::string longer;
    ASSERT_TRUE(Util::EncryptString(longer, "a longer secret text", "operator"));

    std::string withG = stored;
    withG[3] = 'g';
    std::string lastBlockChanged = stored;  // changes the padding bytes
    lastBlockChanged.back() = lastBlockChanged.back() == '0' ? '1' : '0';
    std::string firstBlockOnly = longer.substr(0, longer.size() - 32);  // ends with a block of text, not padding
    std::string blockShort = stored.substr(0, stored.size() - 2);

    struct Case {
        std::string stored;
        std::string passphrase;
    };
    const Case cases[] = {
        {"plain password", "operator"},
        {stored, "Operator"},  // same key, other marker
        {stored, "other"},
        {withG, "operator"},
        {lastBlockChanged, "operator"},
        {firstBlockOnly, "operator"},
        {blockShort, "operator"},
        {stored.substr(0, 11 + 32), "operator"},
        {stored, ""},
    };
    for (const Case& c : cases) {
        std::string out = "previous";
        EXPECT_FALSE(Util::DecryptString(out, c.stored, c.passphrase)) << c.stored;
        EXPECT_EQ(out, "previous");
    }
}

TEST(Codecs, DecryptedTextEndsAtAZeroByte) {
    std::string stored;
    ASSERT_TRUE(Util::EncryptString(stored, std::string("ab\0cd", 5), "operator"));
    std::string out;
    ASSERT_TRUE(Util::DecryptString(out, stored, "operator"));
    EXPECT_EQ(out, "ab");
}

// Stored passwords must stay readable from one release to the next.
TEST(Codecs, StoredFormIsStable) {
    auto is = [](const Deployment::CryptDerivation& d, unsigned r1, unsigned r2, unsigned a1, unsigned a2) {
        return d.firstRotation == r1 && d.secondRotation == r2 && d.firstAmount == a1 && d.secondAmount == a2;
    };
    if (std::string(Deployment::kCryptIv) != "QuorkPelvTimbaXo" || !is(Deployment::kCryptMarkerDerivation, 3, 11, 4711, 271) ||
        !is(Deployment::kCryptKeyDerivation, 5, 7, 1913, 577))
        GTEST_SKIP() << "deployment with its own encryption settings";
    std::string stored;
    ASSERT_TRUE(Util::EncryptString(stored, "correct horse", "Admin"));
    EXPECT_EQ(stored, "3684b803a8ade68eb25d302aa953607df5a5f7d4837710184144b1523acb40f0");
}

TEST(Codecs, RemoveRegexMatches) {
    EXPECT_EQ(Util::RemoveRegexMatches("a1b22c", "[0-9]+"), "abc");
    EXPECT_EQ(Util::RemoveRegexMatches("abc", ""), "abc");
    EXPECT_EQ(Util::RemoveRegexMatches("a(b", "("), "a(b");  // an invalid pattern removes nothing
}

}  // namespace
