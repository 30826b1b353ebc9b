// What the end-to-end tests of the file and folder views share: the view commands as the service
// sends them, the daemon's answers to them, its threads and log lines, and a fixture of a daemon
// with FUSE mounts of the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/fuse_files.h"

namespace E2e {

inline const std::string kWords = "words\n";

// A command of the service with its arguments, as a script lists it.
std::string ViewCommand(const std::string& name, const std::string& arguments);

// A service script: quick passes, the commands and, with a sleeper, an ad-hoc script "u-long"
// that sleeps. The service queues a script's commands when its text changes: a script of the same
// commands again takes another round.
std::string ViewScript(const std::vector<std::string>& commands, const std::string& sleeper = "", int round = 0);

// The daemon's answers for the folder, in the order they came.
std::vector<ServiceTest::RecordedRequest> FolderAnswers(const DaemonRun& run, const std::string& folder);
// The daemon's answers of one kind (SetFileContent, SetFileTail) for the file.
std::vector<ServiceTest::RecordedRequest> FileAnswers(const DaemonRun& run, const std::string& operation,
                                                      const std::string& file);
// A field of the answer, base64-decoded.
std::string Decoded(const ServiceTest::RecordedRequest& request, const std::string& field);
// What a listing answered, entry by entry: name, type and preview.
std::vector<std::string> Entries(const ServiceTest::RecordedRequest& listing);

// The time from the registration that handed out the commands (the first after `after`) to the
// last of the answers.
std::chrono::duration<double> Took(const DaemonRun& run, int after,
                                   const std::vector<ServiceTest::RecordedRequest>& answers);
// The number of the last request the service recorded.
int LastSeq(const DaemonRun& run);

// The daemon's threads named so, as /proc shows them.
int ThreadsNamed(pid_t daemon, const std::vector<std::string>& names);
// The daemon's threads that wait on the file system for a view or a listing.
int FileSystemThreads(pid_t daemon);

// How often exactly this line was logged.
std::size_t TimesLogged(const DaemonRun& run, const std::string& line);
// The line that says a mount does not answer.
std::string StalledLine(const std::string& mount);

// A daemon with FUSE mounts of the test's own, made before it starts (its namespace copies the
// test's private mount table), and a healthy folder holding a text file.
class HungPaths : public RootTest {
protected:
    // The run lasts this long at most (DaemonRun).
    explicit HungPaths(std::chrono::seconds limit = DaemonRun::kDefaultLimit) : limit_(limit) { }

    void SetUp() override;
    void TearDown() override;

    // Mounts a FUSE file system at Work()/<name>; none where FUSE is missing.
    Support::FuseFiles* Mount(const std::string& name);
    void Start(const std::string& config = "");
    void ReleaseAll();

    std::unique_ptr<DaemonRun> run;
    std::vector<std::unique_ptr<Support::FuseFiles>> mounts;
    std::string healthy;

private:
    std::chrono::seconds limit_;
};

}  // namespace E2e
