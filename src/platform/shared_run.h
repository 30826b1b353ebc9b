// One run at a time whose result answers every request that came while it ran. The request that
// finds no run under way makes it on its own thread, then answers itself and, in order of
// arrival, the requests that came meanwhile. Those hold no thread while they wait: their answers
// are kept with the run, at most a bounded number of them.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace Util {

template <typename Result> class SharedRun {
public:
    using Answer = std::function<void(const Result&)>;
    // What Request did with a request.
    enum class Taken { Ran, Waits, Dropped };

    // At most `maxWaiting` answers wait for one run.
    explicit SharedRun(std::size_t maxWaiting) : maxWaiting_(maxWaiting) { }
    SharedRun(const SharedRun&) = delete;
    SharedRun& operator=(const SharedRun&) = delete;

    // While a run is under way, keeps the answer for its result and returns at once (Waits), or
    // drops it when as many wait already (Dropped); otherwise runs `run` here and answers with its
    // result (Result{} when it threw), this request first (Ran). A request that comes once the
    // run has returned starts the next one.
    Taken Request(const std::function<Result()>& run, Answer answer)
    {
        {
            const std::lock_guard lock(mutex_);
            if (running_) {
                if (waiting_.size() >= maxWaiting_)
                    return Taken::Dropped;
                waiting_.push_back(std::move(answer));
                return Taken::Waits;
            }
            running_ = true;
        }
        Result result{};
        try {
            result = run();
        } catch (...) {
            result = Result{};
        }
        std::vector<Answer> answers;
        {
            const std::lock_guard lock(mutex_);
            answers.swap(waiting_);
            running_ = false;
        }
        Give(answer, result);
        for (const Answer& waiting : answers)
            Give(waiting, result);
        return Taken::Ran;
    }

    // Answers waiting for the run under way.
    std::size_t Waiting() const
    {
        const std::lock_guard lock(mutex_);
        return waiting_.size();
    }

private:
    // One answer that throws keeps none of the others from being given.
    static void Give(const Answer& answer, const Result& result) noexcept
    {
        try {
            if (answer)
                answer(result);
        } catch (...) {
        }
    }

    const std::size_t maxWaiting_;
    mutable std::mutex mutex_;
    std::vector<Answer> waiting_;
    bool running_ = false;
};

}  // namespace Util
