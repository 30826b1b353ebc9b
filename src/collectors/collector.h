// Base of the collectors that run work on a timer of their own.
#pragma once

namespace Data {

class IStoppableCollector {
public:
    virtual ~IStoppableCollector() = default;
    // Ends the collector's timer work; a run in progress finishes first. Not to be called from that run.
    virtual void Stop() noexcept = 0;
};

}  // namespace Data
