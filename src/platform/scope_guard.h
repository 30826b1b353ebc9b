// Scope guard: runs a function when the scope ends, on return and on unwinding alike.
#pragma once

#include <type_traits>
#include <utility>

namespace Util {

template <typename Function>
class ScopeGuard {
public:
    explicit ScopeGuard(Function function) : function_(std::move(function)) {}
    ScopeGuard(ScopeGuard&& other) noexcept : function_(std::move(other.function_)), active_(other.active_) {
        other.active_ = false;
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

    ~ScopeGuard() {
        if (active_) function_();
    }

    // The function will not run.
    void Dismiss() noexcept { active_ = false; }

private:
    Function function_;
    bool active_ = true;
};

template <typename Function>
ScopeGuard<std::decay_t<Function>> MakeScopeGuard(Function&& function) {
    return ScopeGuard<std::decay_t<Function>>(std::forward<Function>(function));
}

}  // namespace Util
