// Package-manager back-ends: their shared base, the listing procedure they all use,
// and one constructor function per back-end for detection. Private to the platform library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/package_manager.h"
#include "platform/process.h"

namespace Util {
namespace PackageListing {

// Working records by package name; the first line for a name wins.
using ParseMap = std::map<std::string, PackageUpdate>;

// Turns one matching line into an entry; no value skips the line.
using EntryMaker = std::function<std::optional<PackageUpdate>(const std::smatch& match, const std::string& line)>;

// Which finished runs count as a usable listing.
using RunCheck = std::function<bool(const IProcess& run)>;

// No package tool prints lines this long; std::regex recurses per character, so longer ones are skipped.
constexpr std::size_t kMaxLineLength = 1024;

// Group 1 as the name, group 2 as the version, severity Unspecified.
std::optional<PackageUpdate> NameAndVersion(const std::smatch& match, const std::string& line);

bool ExitedZero(const IProcess& run);

// Calls `onMatch` for every line of the text (split at '\n') that matches the pattern with exactly
// `groups` capture groups. Throws what the standard library throws.
void ForEachMatch(const std::string& text, const char* pattern, std::size_t groups,
                  const std::function<void(const std::smatch& match, const std::string& line)>& onMatch);

// Splits the text at '\n' and enters every line that matches the pattern with exactly `groups`
// capture groups. Throws what the standard library throws.
void ParseLines(const std::string& text, const char* pattern, std::size_t groups, const EntryMaker& make,
                ParseMap& entries);

// Package tools may take their time (an install downloads), but not for ever: past this their
// group is killed.
inline constexpr std::chrono::minutes kPackageToolTimeLimit{30};

// Runs a package tool directly (no shell), within the time limit; null when it did not start.
std::unique_ptr<IProcess> RunTool(IProcessFactory& processes, const std::string& program,
                                  const std::vector<std::string>& arguments);
// The same for a shell command line (/bin/sh -c).
std::unique_ptr<IProcess> RunToolLine(IProcessFactory& processes, const std::string& commandLine);

// Runs the program with its arguments (no shell); the output of a run that came back and passed the check.
std::optional<std::string> RunForOutput(IProcessFactory& processes, const std::string& program,
                                        const std::vector<std::string>& arguments, const RunCheck& accept = ExitedZero);

struct Listing {
    std::vector<std::string> arguments;
    const char* pattern;                 // ECMAScript
    std::size_t groups = 2;
    bool lowerCase = false;              // lower-case the whole output before matching
    EntryMaker make = NameAndVersion;
    RunCheck accept = ExitedZero;
};

// The whole procedure: run, lower-case if asked, parse, collect. No value when the run fails or parsing throws.
std::optional<ParseMap> RunListing(IProcessFactory& processes, const std::string& program, const Listing& listing);

std::vector<Package> ToPackages(const ParseMap& entries);
std::vector<PackageUpdate> ToUpdates(const ParseMap& entries);

// A name that can reach a tool's command line without becoming an option or shell syntax.
bool IsPlainPackageName(const std::string& name);

// True when a run came back and exited with 0.
bool Succeeded(const std::unique_ptr<IProcess>& run);

std::unique_ptr<IPackageManager> MakeAptPackageManager(std::string aptPath, std::string dpkgPath,
                                                       std::unique_ptr<IProcessFactory> processFactory,
                                                       std::unique_ptr<IFileSystem> fileSystem);
std::unique_ptr<IPackageManager> MakeYumDnfPackageManager(std::string toolPath, std::unique_ptr<IProcessFactory> processFactory);
std::unique_ptr<IPackageManager> MakeZypperPackageManager(std::string toolPath, std::unique_ptr<IProcessFactory> processFactory,
                                                          std::unique_ptr<IFileSystem> fileSystem);
std::unique_ptr<IPackageManager> MakePacmanPackageManager(std::string toolPath, std::unique_ptr<IProcessFactory> processFactory);
std::unique_ptr<IPackageManager> MakeSlackpkgPackageManager(std::string toolPath,
                                                            std::unique_ptr<IProcessFactory> processFactory,
                                                            std::unique_ptr<IFileSystem> fileSystem);
std::unique_ptr<IPackageManager> MakePkgPackageManager(std::string toolPath, std::unique_ptr<IProcessFactory> processFactory);

}  // namespace PackageListing

namespace {

// What every back-end keeps: the detected tool and the process factory that runs it.
class BasePackageManager : public IPackageManager {
public:
    BasePackageManager(std::string toolPath, std::unique_ptr<IProcessFactory> processFactory)
        : toolPath(std::move(toolPath)), processFactory(std::move(processFactory)) {}

protected:
    std::string toolPath;
    std::unique_ptr<IProcessFactory> processFactory;
};

}  // namespace
}  // namespace Util
