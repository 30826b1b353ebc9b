#include "platform/codecs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <vector>

#include "deployment.h"
#include "platform/strings.h"

namespace Util {

namespace {

static_assert(sizeof(Deployment::kCryptIv) == 16 + 1, "the initialisation vector is 16 bytes");

constexpr std::size_t kMarkerPosition = 11;
constexpr std::size_t kKeyLength = 32;

// Base64 values of the standard and the URL-safe alphabet; -1 for bytes without one.
constexpr std::array<signed char, 256> MakeBase64Table() {
    std::array<signed char, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<signed char>(i);
        table['a' + i] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<signed char>(52 + i);
    table['+'] = table['-'] = 62;
    table['/'] = table['_'] = 63;
    return table;
}
constexpr std::array<signed char, 256> kBase64 = MakeBase64Table();

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Keeps a secret's bytes out of freed memory.
template <typename Bytes>
struct Wiped {
    Bytes bytes;
    ~Wiped() {
        if (!bytes.empty()) OPENSSL_cleanse(&bytes[0], bytes.size());
    }
};

const unsigned char* AsBytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string HexDigest(const std::string& text, const EVP_MD* type) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, type, nullptr) != 1)
        throw std::runtime_error("Failed to compute digest");
    return ToHexString(digest, length);
}

void RotateLeft(std::string& text, unsigned count) {
    if (!text.empty()) std::rotate(text.begin(), text.begin() + count % text.size(), text.end());
}

void RotateRight(std::string& text, unsigned count) {
    if (!text.empty()) std::rotate(text.rbegin(), text.rbegin() + count % text.size(), text.rend());
}

void AppendLengthPlus(std::string& text, unsigned amount) {
    text += std::to_string(static_cast<unsigned long long>(text.size()) + amount);
}

}  // namespace

bool Base64Decode(std::string& out, const std::string& in) {
    out.clear();
    const std::size_t n = in.size();
    // -1: no value, -2: past the end.
    auto valueAt = [&](std::size_t i) -> int { return i < n ? kBase64[static_cast<unsigned char>(in[i])] : -2; };
    auto isPad = [&](std::size_t i) { return i >= n || in[i] == '='; };
    for (std::size_t g = 0; g < n; g += 4) {
        const int a = valueAt(g);
        const int b = valueAt(g + 1);
        if (a < 0 || b < 0) return false;
        out.push_back(static_cast<char>((a << 2) | (b >> 4)));
        const int c = valueAt(g + 2);
        if (c >= 0) out.push_back(static_cast<char>(((b << 4) | (c >> 2)) & 0xFF));
        else if (!isPad(g + 2)) return false;
        const int d = valueAt(g + 3);
        if (d >= 0) {
            if (c < 0) return false;  // "=" in the third place, a value in the fourth
            out.push_back(static_cast<char>(((c << 6) | d) & 0xFF));
        } else if (!isPad(g + 3)) {
            return false;
        }
    }
    return true;
}

bool GzipDecompress(std::string& out, const std::string& in) {
    return GzipDecompress(out, in, kGzipMaxOutput) == GzipResult::Inflated;
}

GzipResult GzipDecompress(std::string& out, const std::string& in, std::size_t maxOutput) {
    if (in.empty() || in.size() > UINT_MAX) return GzipResult::Invalid;
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(AsBytes(in));
    stream.avail_in = static_cast<uInt>(in.size());
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return GzipResult::Invalid;  // gzip only
    struct End {
        z_stream* stream;
        ~End() { inflateEnd(stream); }
    } end{&stream};
    try {
        std::string result;
        unsigned char chunk[16384];
        int rc;
        do {
            stream.next_out = chunk;
            stream.avail_out = sizeof chunk;
            rc = inflate(&stream, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) break;
            const std::size_t produced = sizeof chunk - stream.avail_out;
            if (result.size() + produced > maxOutput) return GzipResult::TooLarge;
            result.append(reinterpret_cast<const char*>(chunk), produced);
        } while (rc == Z_OK);
        if (rc != Z_STREAM_END) return GzipResult::Invalid;
        out.swap(result);
        return GzipResult::Inflated;
    } catch (const std::exception&) {
        return GzipResult::Invalid;
    }
}

std::string FormatByteSize(std::uint64_t bytes, int mode) {
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 4;
    double value = static_cast<double>(bytes) / 1e12;
    double factor = 1;
    for (std::size_t u = 0; u < 4; ++u, factor *= 1000) {
        const double scaled = static_cast<double>(bytes) / factor;
        if (std::round(scaled) < 1000) {
            unit = u;
            value = scaled;
            break;
        }
    }
    const auto rounded = static_cast<std::uint64_t>(std::round(value));
    std::string number;
    if (mode == 1 && rounded < 100 && bytes >= 1000) {
        const int digits = rounded == 0 ? 2 : 2 - static_cast<int>(std::floor(std::log10(static_cast<double>(rounded))));
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", digits, value);
        number = text;
    } else {
        number = std::to_string(rounded);
    }
    return number + " " + kUnits[unit];
}

std::string ToHexString(const unsigned char* bytes, unsigned count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * static_cast<std::size_t>(count));
    for (unsigned i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    if (text.size() != 2 * static_cast<std::size_t>(count)) throw std::runtime_error("Failed to make hex string");
    return text;
}

int FromHexString(unsigned char* buffer, std::size_t size, const std::string& text) {
    const std::size_t count = text.size() / 2;
    if (count > size || count > static_cast<std::size_t>(INT_MAX))
        throw std::runtime_error("Hex string too long for buffer");
    unsigned accumulator = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        unsigned value;
        if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F') value = static_cast<unsigned>(c - 'A' + 10);
        else throw std::runtime_error("Failed to parse hex string");
        accumulator = (accumulator * 16 + value) & 0xFF;
        if (i % 2 == 1) buffer[i / 2] = static_cast<unsigned char>(accumulator);
    }
    if (count == 0) throw std::runtime_error("Failed to make data from hex");
    return static_cast<int>(count);
}

int FromHexString(unsigned char* buffer, const std::string& text) {
    return FromHexString(buffer, text.size() / 2, text);
}

std::string Md5Hex(const std::string& text) { return HexDigest(text, EVP_md5()); }

std::string Sha256Hex(const std::string& text) { return HexDigest(text, EVP_sha256()); }

// Both derivations: fold case, rotate, reverse, append, and append the length plus an amount.
std::string DeriveEncryptionMarker(const std::string& passphrase) {
    const Deployment::CryptDerivation& steps = Deployment::kCryptMarkerDerivation;
    std::string text = ToLower(passphrase);
    RotateLeft(text, steps.firstRotation);
    text += passphrase;  // the marker tells letter cases apart
    std::reverse(text.begin(), text.end());
    AppendLengthPlus(text, steps.firstAmount);
    text += std::string(text);
    RotateRight(text, steps.secondRotation);
    AppendLengthPlus(text, steps.secondAmount);
    return Md5Hex(text);
}

std::string DeriveEncryptionKey(const std::string& passphrase) {
    const Deployment::CryptDerivation& steps = Deployment::kCryptKeyDerivation;
    const std::string lower = ToLower(passphrase);
    std::string text = lower;
    std::reverse(text.begin(), text.end());
    RotateRight(text, steps.firstRotation);
    text += lower;
    AppendLengthPlus(text, steps.firstAmount);
    RotateLeft(text, steps.secondRotation);
    text += std::string(text.rbegin(), text.rend());
    AppendLengthPlus(text, steps.secondAmount);
    return Md5Hex(lower + Md5Hex(text));
}

bool IsEncryptedString(const std::string& text, const std::string& passphrase) {
    try {
        return text.find(DeriveEncryptionMarker(passphrase)) == kMarkerPosition;
    } catch (const std::exception&) {
        return false;
    }
}

bool EncryptString(std::string& out, const std::string& plaintext, const std::string& passphrase) {
    if (plaintext.empty() || passphrase.empty()) return false;
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - 32) return false;
    try {
        const Wiped<std::string> key{DeriveEncryptionKey(passphrase)};
        if (key.bytes.size() != kKeyLength) return false;
        const CipherContext context(EVP_CIPHER_CTX_new());
        if (!context) return false;
        std::vector<unsigned char> cipher(plaintext.size() + 16);
        int length = 0;
        int last = 0;
        if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, AsBytes(key.bytes),
                               reinterpret_cast<const unsigned char*>(Deployment::kCryptIv)) != 1 ||
            EVP_EncryptUpdate(context.get(), cipher.data(), &length, AsBytes(plaintext),
                              static_cast<int>(plaintext.size())) != 1 ||
            EVP_EncryptFinal_ex(context.get(), cipher.data() + length, &last) != 1)
            return false;
        std::string text = ToHexString(cipher.data(), static_cast<unsigned>(length + last));
        text.insert(kMarkerPosition, DeriveEncryptionMarker(passphrase));
        out.swap(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool DecryptString(std::string& out, const std::string& stored, const std::string& passphrase) {
    try {
        if (!IsEncryptedString(stored, passphrase)) return false;
        const std::string marker = DeriveEncryptionMarker(passphrase);
        std::string hex;
        hex.reserve(stored.size());
        for (std::size_t from = 0;;) {
            const std::size_t at = stored.find(marker, from);
            hex.append(stored, from, at == std::string::npos ? std::string::npos : at - from);
            if (at == std::string::npos) break;
            from = at + marker.size();
        }
        std::vector<unsigned char> cipher(hex.size() / 2);
        const int count = FromHexString(cipher.data(), cipher.size(), hex);

        const Wiped<std::string> key{DeriveEncryptionKey(passphrase)};
        if (key.bytes.size() != kKeyLength) return false;
        const CipherContext context(EVP_CIPHER_CTX_new());
        if (!context) return false;
        Wiped<std::vector<unsigned char>> plain{std::vector<unsigned char>(static_cast<std::size_t>(count) + 16)};
        int length = 0;
        int last = 0;
        // The final step checks the whole PKCS#7 padding; a block holding nothing but padding is corrupt too.
        if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, AsBytes(key.bytes),
                               reinterpret_cast<const unsigned char*>(Deployment::kCryptIv)) != 1 ||
            EVP_DecryptUpdate(context.get(), plain.bytes.data(), &length, cipher.data(), count) != 1 ||
            EVP_DecryptFinal_ex(context.get(), plain.bytes.data() + length, &last) != 1 || length + last == 0)
            return false;
        const auto begin = plain.bytes.begin();
        const auto end = std::find(begin, begin + (length + last), 0);  // the text ends at a zero byte
        std::string text(begin, end);
        out.swap(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string RemoveRegexMatches(const std::string& text, const std::string& pattern) {
    try {
        return std::regex_replace(text, std::regex(pattern), "");
    } catch (const std::exception&) {
        return text;  // an invalid pattern removes nothing
    }
}

}  // namespace Util
