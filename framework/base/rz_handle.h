#pragma once
// Intrusive reference counting: RZ_HandleBase keeps the count inside the object, RZ_AutoPtr
// holds one reference. No control block is allocated; a copy costs one atomic increment.

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "framework/base/rz_exception.h"

namespace kiv {

class RZ_HandleBase {
public:
    void incRef() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }

    // Deletes the object when the last reference goes; the no-delete flag guards against a
    // second deletion.
    void decRef() noexcept {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (noDelete_) return;
        noDelete_ = true;
        delete this;
    }

    int32_t getRef() const noexcept { return count_.load(std::memory_order_acquire); }
    void setNoDelete(bool flag) noexcept { noDelete_ = flag; }

protected:
    RZ_HandleBase() = default;
    RZ_HandleBase(const RZ_HandleBase&) : count_(0), noDelete_(false) {}
    RZ_HandleBase& operator=(const RZ_HandleBase&) { return *this; }
    virtual ~RZ_HandleBase() = default;

private:
    std::atomic<int32_t> count_{0};
    bool noDelete_ = false;
};

namespace detail {
// A holder of Y converts to a holder of T only where Y* converts to T* (derived to base).
template <typename Y, typename T>
concept HandleConvertibleTo = std::is_convertible_v<Y*, T*>;
}  // namespace detail

// Raises RZ_AutoPtrNull_Exception "autoptr null handle error![" + type name + "]".
[[noreturn]] void throwAutoPtrNull(const std::type_info& pointee);

template <typename T>
class RZ_AutoPtr {
public:
    using element_type = T;

    RZ_AutoPtr() noexcept = default;
    RZ_AutoPtr(T* p) noexcept : ptr_(p) { retain(ptr_); }  // NOLINT: implicit by design
    RZ_AutoPtr(const RZ_AutoPtr& other) noexcept : ptr_(other.ptr_) { retain(ptr_); }
    template <detail::HandleConvertibleTo<T> Y>
    RZ_AutoPtr(const RZ_AutoPtr<Y>& other) noexcept : ptr_(other.get()) {  // NOLINT
        retain(ptr_);
    }
    RZ_AutoPtr(RZ_AutoPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ~RZ_AutoPtr() { release(ptr_); }

    // The new reference is taken before the old one is released, so assigning a holder of the
    // same object never deletes it.
    RZ_AutoPtr& operator=(T* p) noexcept {
        if (ptr_ != p) {
            retain(p);
            T* old = ptr_;
            ptr_ = p;
            release(old);
        }
        return *this;
    }
    RZ_AutoPtr& operator=(const RZ_AutoPtr& other) noexcept { return *this = other.ptr_; }
    // Only the conversions that hold implicitly (derived to base); a downcast goes through
    // dynamicCast.
    template <detail::HandleConvertibleTo<T> Y>
    RZ_AutoPtr& operator=(const RZ_AutoPtr<Y>& other) noexcept {
        T* p = other.get();
        return *this = p;
    }
    RZ_AutoPtr& operator=(RZ_AutoPtr&& other) noexcept {
        if (this != &other) {
            T* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            release(old);
        }
        return *this;
    }

    template <typename Y>
    static RZ_AutoPtr dynamicCast(const RZ_AutoPtr<Y>& other) {
        return RZ_AutoPtr(dynamic_cast<T*>(other.get()));
    }
    template <typename Y>
    static RZ_AutoPtr dynamicCast(Y* p) {
        return RZ_AutoPtr(dynamic_cast<T*>(p));
    }

    T* get() const noexcept { return ptr_; }
    T* operator->() const {
        if (!ptr_) throwNullHandle();
        return ptr_;
    }
    T& operator*() const {
        if (!ptr_) throwNullHandle();
        return *ptr_;
    }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    void swap(RZ_AutoPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

    [[noreturn]] static void throwNullHandle() { throwAutoPtrNull(typeid(T)); }

private:
    static void retain(T* p) noexcept {
        if (p) p->incRef();
    }
    static void release(T* p) noexcept {
        if (p) p->decRef();
    }

    T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const RZ_AutoPtr<T>& a, const RZ_AutoPtr<U>& b) noexcept {
    return a.get() == b.get();
}
template <typename T, typename U>
bool operator<(const RZ_AutoPtr<T>& a, const RZ_AutoPtr<U>& b) noexcept {
    return a.get() < b.get();
}

}  // namespace kiv
