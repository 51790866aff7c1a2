#pragma once

#include <utility>

namespace quorl {

// Runs `f` when the scope ends, however it ends: a return, an exception, or a coroutine frame
// torn down by a cancellation. Declared where the clean-up becomes due, so that it runs before
// the objects declared earlier go.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

}  // namespace quorl
