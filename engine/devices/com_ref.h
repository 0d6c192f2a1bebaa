#pragma once
// An owned interface pointer for the device code: released when it goes out
// of scope, so early returns and exceptions never leak an endpoint object.
#include <utility>

template <typename T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            reset();
            p = std::exchange(other.p, nullptr);
        }
        return *this;
    }

    // The out-parameter slot of a call that hands out a reference.
    T** put() {
        reset();
        return &p;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    T* get() const { return p; }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    void reset() {
        if (p) std::exchange(p, nullptr)->Release();
    }

private:
    T* p = nullptr;
};
