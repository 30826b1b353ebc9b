// One run at a time on a thread of its own: a request while a run is under way is kept, and the
// thread runs the latest one kept once the run returns, however many came meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace Util {

class SingleFlight {
public:
    // Starts a thread for the body; false when none could be started.
    using StartThread = std::function<bool(std::function<void()>)>;

    explicit SingleFlight(StartThread startThread);

    // Keeps the run (replacing one kept before) and starts the thread unless one is running;
    // false when it could not be started: the run stays kept for the next request.
    bool Request(std::function<void()> run);

private:
    struct Shared {
        std::mutex mutex;
        std::function<void()> next;
        bool running = false;
    };
    static void Serve(const std::shared_ptr<Shared>& shared);

    StartThread startThread_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace Util
