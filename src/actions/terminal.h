// Terminal sessions: one interactive shell per requesting device, fed with the operator's
// command lines and read back in bursts that are sent to the service as the terminal state.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "actions/actions_environment.h"
#include "platform/live_groups.h"

namespace Actions {

// Drops the xterm title sequences (ESC "]" 0|1|2 ";" title BEL) from one burst of output and
// passes everything else; bytes still held back when the burst ends are dropped.
class TitleFilter {
public:
    void Feed(const char* data, std::size_t size, std::string& out);

private:
    enum class State { Text, Escape, Bracket, Digit, Title };
    State state_ = State::Text;
    char digit_ = 0;
};

struct TerminalOptions {
    std::chrono::milliseconds firstInterval{1000};
    std::chrono::milliseconds interval{3000};
    // Between SIGTERM and SIGKILL to the shell's process group when a session ends.
    std::chrono::milliseconds closeGrace = Util::kStopGrace;
    // Bytes read in one burst; the rest waits in the pipe for the next one.
    std::size_t burstLimit = 1u << 20;
    // Output waiting to be sent per session; a burst beyond it is dropped.
    std::size_t pendingLimit = 4u << 20;
    // Sessions open at once.
    std::size_t maxSessions = 16;
};

class Terminal {
public:
    explicit Terminal(Environment environment, TerminalOptions options = {});
    // Closes every session and waits, within a bound, for their readers to end their shells and
    // for the reports under way.
    virtual ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // True when a session with this id exists or was created.
    bool StartTerminal(const std::string& id, const std::string& computerIdentifier);
    void Open(const std::string& id, const std::string& computerIdentifier);
    // Starts the session when needed and writes the line and a line feed to its shell.
    void RunCommand(const std::string& id, const std::string& computerIdentifier, const std::string& commandLine);
    void Close(const std::string& id);
    void CloseAll();

    struct Session;
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace Actions
