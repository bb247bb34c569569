// TGuarded<T>: a value that any thread reads and writes whole. Its lock is held only for
// the copy, so it is a leaf: nothing else is ever taken while it is held.
#pragma once

#include <mutex>
#include <utility>

namespace orvel {

template <class T>
class TGuarded {
public:
    T Get() const
    {
        std::lock_guard<std::mutex> g(FLock);
        return FValue;
    }
    void Set(T value)
    {
        std::lock_guard<std::mutex> g(FLock);
        FValue = std::move(value);
    }

private:
    mutable std::mutex FLock;
    T FValue{};
};

} // namespace orvel
