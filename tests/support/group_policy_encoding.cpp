#include "support/group_policy_encoding.h"

#include <memory>
#include <stdexcept>

#include "platform/process.h"
#include "support/config_test_support.h"
#include "support/files.h"

namespace Support {

namespace {

// Runs "<command> < input > output" through the shell on a temporary pair of files.
std::string Filter(const std::string& command, const std::string& input)
{
    TempFolder folder;
    const std::string in = folder.File("in");
    const std::string out = folder.File("out");
    WriteText(in, input);
    Util::ProcessFactory factory;
    const std::unique_ptr<Util::IProcess> run =
        factory.CreateProcess(command + " < " + ShellQuoted(in) + " > " + ShellQuoted(out));
    if (!run || !run->Succeeded())
        throw std::runtime_error(command + " failed: " + (run ? run->GetOutput() : std::string("not started")));
    return ReadText(out);
}

}  // namespace

std::string EncodePolicy(const std::string& text)
{
    return Filter(ShellQuoted(VEXHOLM_PROTOC) + " --encode=Zarn.Monitor.Types.GroupPolicies.GroupPolicyData -I " +
                      ShellQuoted(std::string(VEXHOLM_SOURCE_DIR) + "/src") + " protobuf/GroupPolicyData.proto",
                  text);
}

std::string GzipCompress(const std::string& bytes)
{
    return Filter("gzip -c -n", bytes);
}

std::string Base64(const std::string& bytes)
{
    return Filter("base64 -w 0", bytes);
}

}  // namespace Support
