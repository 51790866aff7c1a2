#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quorl {

// The result of a parser or codec of outside input: a value, or a readable error text.
// Such parsers never throw past their API.
template <class T>
class Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    static Expected failure(std::string error) { return Expected(Fail{std::move(error)}); }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const std::string& error() const { assert(!ok()); return std::get<1>(state_).text; }

private:
    struct Fail {
        std::string text;
    };
    explicit Expected(Fail fail) : state_(std::in_place_index<1>, std::move(fail)) {}
    std::variant<T, Fail> state_;
};

}  // namespace quorl
