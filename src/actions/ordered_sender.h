// The sender of an ordered queue of results: the oldest record goes out until the service takes
// it or its attempts run out, then the next one; the thread ends when the queue is empty, its
// owner is gone or a pause is cut short by a stop. Each queue brings its own request and lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "actions/actions_environment.h"
#include "platform/log.h"

namespace Actions {

// The queue a sender works through, held in its owner's shared state.
template <typename Entry>
struct SenderQueue {
    std::mutex& mutex;
    std::vector<Entry>& entries;
    bool& running;         // a sender runs; cleared under the mutex as it ends
    const bool& stopping;  // the owner is gone
};

// Whether a sender may start: not while the daemon stops, when it would end at once. The records
// stay queued either way.
inline bool SenderMayStart(const Environment& env)
{
    return !env.stop || !env.stop->Requested();
}

// Why a record left the queue.
enum class Departure { Sent, GaveUp };

// The sender at the stop, on the calling thread (which holds `queue.running`): each record left
// goes once, within the stop's grace, and `delivery.NotSentAtStop(head)` names each that did not.
template <typename Entry, typename Delivery>
void SendOnceAtStop(const SenderQueue<Entry>& queue, Delivery& delivery)
{
    for (;;) {
        std::optional<typename Delivery::Head> taken;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.entries.empty() || queue.stopping) {
                queue.running = false;
                return;
            }
            taken.emplace(delivery.Take(queue.entries.front()));
        }
        auto& head = *taken;
        if (delivery.Valid(head)) {
            if (delivery.Send(head))
                delivery.Sent(head);
            else
                delivery.NotSentAtStop(head);
        }
        std::lock_guard lock(queue.mutex);
        delivery.Remove(queue.entries, head);
    }
}

// Runs the sender on the calling thread; once a pause is cut by the daemon's stop, what is left
// goes as SendOnceAtStop sends it. `delivery` works on `typename Delivery::Head`, what the
// sender holds of the first entry:
//   Head Take(const Entry&)                        its copy, taken under the mutex
//   bool Valid(const Head&)                        false: dropped without an attempt
//   bool Send(Head&)                               one attempt; true when the service took it
//   void NotSentAtStop(const Head&)                names a record the attempt at the stop lost
//   bool Remove(std::vector<Entry>&, const Head&)  under the mutex; false when already gone
//   int RetrySeconds()                             the pause after each attempt
//   kEndsAtOnceAfterGivingUp                       a queue emptied by a give-up ends without
//                                                  the pause before the next record
// and writes its debug lines: Emptied(), GivingUp(head, attempts), Sent(head), Next(departure);
// and, called only when debugging, Skipped(head), Ready(head), Attempt(head, attempt),
// Removed(head, departure, found, entries left).
template <typename Entry, typename Delivery>
void RunOrderedSender(const SenderQueue<Entry>& queue, Delivery& delivery, const Environment& env, int maxAttempts)
{
    const auto endWhenEmpty = [&] {
        std::lock_guard lock(queue.mutex);
        if (!queue.entries.empty() && !queue.stopping)
            return false;
        queue.running = false;
        delivery.Emptied();
        return true;
    };
    const auto pause = [&](std::chrono::seconds duration) {
        if (!env.pause || env.pause(duration))
            return true;
        if (env.stop && env.stop->Requested()) {
            SendOnceAtStop(queue, delivery);
            return false;
        }
        std::lock_guard lock(queue.mutex);
        queue.running = false;
        return false;
    };
    int attempts = 0;
    for (;;) {
        if (!pause(std::chrono::seconds(1)))
            return;
        std::optional<typename Delivery::Head> taken;
        {
            // The empty check and the taking of the head in one hold: a stop may empty the queue.
            std::lock_guard lock(queue.mutex);
            if (queue.entries.empty() || queue.stopping) {
                queue.running = false;
                delivery.Emptied();
                return;
            }
            taken.emplace(delivery.Take(queue.entries.front()));
        }
        auto& head = *taken;
        const auto remove = [&](Departure departure) {
            std::lock_guard lock(queue.mutex);
            const bool found = delivery.Remove(queue.entries, head);
            if (Log::Debugging())
                delivery.Removed(head, departure, found, queue.entries.size());
        };
        if (!delivery.Valid(head)) {
            if (Log::Debugging())
                delivery.Skipped(head);
            std::lock_guard lock(queue.mutex);
            delivery.Remove(queue.entries, head);
            attempts = 0;
            continue;
        }
        if (Log::Debugging())
            delivery.Ready(head);
        if (attempts >= maxAttempts) {
            delivery.GivingUp(head, attempts);
            remove(Departure::GaveUp);
            attempts = 0;
            if (Delivery::kEndsAtOnceAfterGivingUp) {
                if (endWhenEmpty())
                    return;
                delivery.Next(Departure::GaveUp);
            }
            continue;
        }
        ++attempts;
        if (Log::Debugging())
            delivery.Attempt(head, attempts);
        if (delivery.Send(head)) {
            delivery.Sent(head);
            remove(Departure::Sent);
            attempts = 0;
            if (endWhenEmpty())
                return;
            delivery.Next(Departure::Sent);
        }
        const int seconds = delivery.RetrySeconds();
        Log::Debug("Sleep for %d seconds ...", seconds);
        if (!pause(std::chrono::seconds(seconds)))
            return;
    }
}

}  // namespace Actions
