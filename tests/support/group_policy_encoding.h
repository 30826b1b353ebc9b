// Policy fixtures made with the real tools: protobuf text encoded by protoc, JSON compressed
// by gzip, replies in base64. Each throws std::runtime_error with the tool's output when it fails.
#pragma once

#include <string>

namespace Support {

// The GroupPolicyData message written as protobuf text, encoded.
std::string EncodePolicy(const std::string& text);
// The bytes compressed as one gzip member.
std::string GzipCompress(const std::string& bytes);
// The bytes in base64, on one line, as a reply carries them.
std::string Base64(const std::string& bytes);

}  // namespace Support
