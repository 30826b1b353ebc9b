#include "platform/single_flight.h"

#include <utility>

namespace Util {

SingleFlight::SingleFlight(StartThread startThread)
    : startThread_(std::move(startThread)), shared_(std::make_shared<Shared>())
{
}

bool SingleFlight::Request(std::function<void()> run)
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->next = std::move(run);
        if (shared_->running)
            return true;
        shared_->running = true;
    }
    if (startThread_ && startThread_([shared = shared_] { Serve(shared); }))
        return true;
    std::lock_guard lock(shared_->mutex);
    shared_->running = false;
    return false;
}

void SingleFlight::Serve(const std::shared_ptr<Shared>& shared)
{
    for (;;) {
        std::function<void()> run;
        {
            std::lock_guard lock(shared->mutex);
            if (!shared->next) {
                shared->running = false;
                return;
            }
            run.swap(shared->next);
        }
        try {
            run();
        } catch (...) {
            // The thread must come back to take or end the next request.
        }
    }
}

}  // namespace Util
