#include "platform/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/budget.h"
#include "platform/file_system_allowance.h"

namespace Util {

namespace {

// The soft limit found before it was raised; 0: not raised.
std::atomic<std::uint64_t> soft_limit_found{0};

// Never destroyed: a thread stranded in a call gives its descriptors back whenever it returns.
Budget& ViewDescriptorBudget()
{
    static Budget* const budget =
        new Budget(Budget::Rules{[] { return ViewDescriptorLimit(); }, 0, 0, [] { return ViewWaitEvents() / 2; }});
    return *budget;
}

// The half of the views' descriptors that the views' own calls may hold (DescriptorShare::Kind).
Budget& ViewCallBudget()
{
    static Budget* const budget = new Budget(Budget::Rules{[] { return ViewDescriptorLimit() / 2; }, 0, 0,
                                                           [] { return ViewWaitEvents() - ViewWaitEvents() / 2; }});
    return *budget;
}

thread_local std::shared_ptr<DescriptorShare> thread_share;

}  // namespace

bool RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    const rlim_t found = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    soft_limit_found = static_cast<std::uint64_t>(found);
    return true;
}

void RestoreDescriptorLimitOnExec() noexcept
{
    const std::uint64_t found = soft_limit_found.load();
    rlimit limit{};
    if (found == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= found)
        return;
    limit.rlim_cur = static_cast<rlim_t>(found);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t ViewDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return kFileSystemAllowance.descriptorsPerCall;
    const std::uint64_t largest = std::numeric_limits<std::size_t>::max() / 4;
    const std::uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? largest : static_cast<std::uint64_t>(limit.rlim_cur);
    return static_cast<std::size_t>(std::min(soft, largest) / 4 * kSharedAllowance.descriptorQuarters);
}

std::size_t ViewWaitEvents()
{
    return std::min(kSharedAllowance.descriptorWaitEvents,
                    ViewDescriptorLimit() / kSharedAllowance.descriptorQuarters / 4);
}

std::size_t ViewDescriptorsHeld()
{
    return ViewDescriptorBudget().Held();
}

std::size_t ViewDescriptorWaiters()
{
    return ViewDescriptorBudget().Waiting() + ViewCallBudget().Waiting();
}

std::shared_ptr<DescriptorShare> DescriptorShare::Take(Clock::time_point deadline, int stopEvent, Kind kind,
                                                       std::uint64_t fileSystem)
{
    const std::size_t own = kind == Kind::View ? kFileSystemAllowance.descriptorsPerCall : 0;
    if (own != 0 && !ViewCallBudget().Take(fileSystem, own, deadline, stopEvent))
        return nullptr;
    if (!ViewDescriptorBudget().Take(0, kFileSystemAllowance.descriptorsPerCall, deadline, stopEvent)) {
        ViewCallBudget().Give(fileSystem, own);
        return nullptr;
    }
    std::shared_ptr<DescriptorShare> share(new DescriptorShare);
    share->taken_ = kFileSystemAllowance.descriptorsPerCall;
    share->ownTaken_ = own;
    share->fileSystem_ = fileSystem;
    return share;
}

DescriptorShare::~DescriptorShare()
{
    ViewDescriptorBudget().Give(0, taken_);
    ViewCallBudget().Give(fileSystem_, ownTaken_);
}

void DescriptorShare::Opened()
{
    const std::lock_guard lock(mutex_);
    if (++held_ > taken_) {
        ViewDescriptorBudget().TakeNow(0, held_ - taken_);
        taken_ = held_;
    }
}

void DescriptorShare::Closed()
{
    const std::lock_guard lock(mutex_);
    if (held_ == 0)
        return;
    --held_;
    if (trimmed_) {
        ViewDescriptorBudget().Give(0, taken_ - held_);
        taken_ = held_;
    }
}

void DescriptorShare::Trim()
{
    const std::lock_guard lock(mutex_);
    trimmed_ = true;
    // What it still holds counts in the views' descriptors alone.
    ViewCallBudget().Give(fileSystem_, std::exchange(ownTaken_, 0));
    if (taken_ > held_)
        ViewDescriptorBudget().Give(0, taken_ - held_);
    taken_ = held_;
}

std::size_t DescriptorShare::Held() const
{
    const std::lock_guard lock(mutex_);
    return held_;
}

DescriptorShare::Use::Use(std::shared_ptr<DescriptorShare> share) : previous_(std::exchange(thread_share, share)) { }

DescriptorShare::Use::~Use()
{
    thread_share = std::move(previous_);
}

std::shared_ptr<DescriptorShare> DescriptorShare::OfThisThread()
{
    return thread_share;
}

CountedFd& CountedFd::operator=(CountedFd&& other) noexcept
{
    if (this != &other) {
        Reset();
        fd_ = std::move(other.fd_);
        share_ = std::move(other.share_);
    }
    return *this;
}

void CountedFd::Reset(int fd)
{
    fd_.Reset();
    if (share_) {
        share_->Closed();
        share_.reset();
    }
    if (fd < 0)
        return;
    fd_.Reset(fd);
    if ((share_ = thread_share))
        share_->Opened();
}

}  // namespace Util
