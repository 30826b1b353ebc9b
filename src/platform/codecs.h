// Codecs, digests and the reversible encryption of stored passwords.
#pragma once

#include <cstddef>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Util {

bool Base64Decode(std::string& out, const std::string& in);
// Inflated output is bounded: the input comes from the network.
inline constexpr std::size_t kGzipMaxOutput = 64u << 20;
// True only when the first gzip member was inflated to its end within kGzipMaxOutput bytes;
// out is untouched otherwise.
bool GzipDecompress(std::string& out, const std::string& in);
// The same within maxOutput bytes, telling a member that inflates past the bound from one
// that is no gzip data; out is untouched unless Inflated.
enum class GzipResult { Inflated, Invalid, TooLarge };
GzipResult GzipDecompress(std::string& out, const std::string& in, std::size_t maxOutput);
// Decimal units B, KB, MB, GB, TB; mode 1 shows three significant digits below 100.
std::string FormatByteSize(std::uint64_t bytes, int mode);

std::string ToHexString(const unsigned char* bytes, unsigned count);
// Writes text.size() / 2 bytes into buffer; throws std::runtime_error on bad input,
// and when the buffer of size bytes cannot hold them.
int FromHexString(unsigned char* buffer, std::size_t size, const std::string& text);
// The same for a buffer that the caller has made text.size() / 2 bytes large.
int FromHexString(unsigned char* buffer, const std::string& text);

std::string Md5Hex(const std::string& text);
std::string Sha256Hex(const std::string& text);

// Both leave out untouched on failure.
bool EncryptString(std::string& out, const std::string& plaintext, const std::string& passphrase);
bool DecryptString(std::string& out, const std::string& stored, const std::string& passphrase);
bool IsEncryptedString(const std::string& text, const std::string& passphrase);
std::string DeriveEncryptionKey(const std::string& passphrase);
std::string DeriveEncryptionMarker(const std::string& passphrase);

std::string RemoveRegexMatches(const std::string& text, const std::string& pattern);

}  // namespace Util
