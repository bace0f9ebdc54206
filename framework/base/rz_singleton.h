#pragma once
// Process-wide service objects.
//
//   class Service : public kiv::RZ_Singleton<Service> {   // CreateUsingNew, DefaultLifetime
//       friend class kiv::CreateUsingNew<Service>;        // when its constructor is not public
//   protected:
//       Service();
//   };
//   Service::getInstance()->...
//
// getInstance creates the one T on its first call, under the instantiation's creation lock,
// and publishes it with an atomic exchange; afterwards it costs one atomic load and takes no
// lock. The creation schedules the destruction step with atexit, so it runs at process exit in
// reverse order of scheduling, interleaved with the destruction of static objects. A request
// after that step raises std::logic_error "singleton object has dead." (DefaultLifetime) or
// creates the object again, which then lives to the end of the process (PhoneixLifetime).
// When creating raises, nothing is stored or scheduled and the next call tries again.
//
// The creation lock is a std::mutex of its own per instantiation. It is constant-initialised,
// so it exists before any code runs and no call has to create it first, and it is trivially
// destructible (libstdc++ on Linux), so a PhoneixLifetime object can still be created again by
// code that runs late during exit.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace kiv {

// ---- creation policies --------------------------------------------------------------------

// A new T on the heap; the destruction step deletes it.
template <typename T>
class CreateUsingNew {
public:
    static T* create() { return new T; }
    static void destroy(T* t) { delete t; }
};

// One statically stored T, constructed on first use and destroyed by the normal end-of-process
// destruction of static objects; the destruction step does not delete it.
template <typename T>
class CreateRealStatic {
public:
    static T* create() {
        static T t;
        return &t;
    }
    static void destroy(T*) {}
};

// ---- lifetime policies --------------------------------------------------------------------

// The destruction step runs at exit; a request after it raises.
template <typename T>
class DefaultLifetime {
public:
    static void deadReference() { throw std::logic_error("singleton object has dead."); }
    static void scheduleDestruction(T*, void (*destroy)()) { std::atexit(destroy); }
};

// The destruction step is scheduled for the first instance only; a request after it creates the
// instance again, which lives until the process ends. (The name keeps its historical spelling.)
template <typename T>
class PhoneixLifetime {
public:
    static void deadReference() { destroyedOnce_ = true; }
    static void scheduleDestruction(T*, void (*destroy)()) {
        if (!destroyedOnce_) std::atexit(destroy);
    }

private:
    static inline bool destroyedOnce_ = false;  // under the creation lock
};

// ---- the singleton base -------------------------------------------------------------------

template <typename T, template <class> class CreatePolicy = CreateUsingNew,
          template <class> class LifetimePolicy = DefaultLifetime>
class RZ_Singleton {
public:
    static T* getInstance() {
        T* instance = instance_.load(std::memory_order_acquire);
        if (instance != nullptr) return instance;

        std::lock_guard<std::mutex> guard(lock_);
        instance = instance_.load(std::memory_order_acquire);
        if (instance != nullptr) return instance;

        if (destroyed_.load(std::memory_order_relaxed)) {
            LifetimePolicy<T>::deadReference();  // raises, or marks the re-creation
            destroyed_.store(false, std::memory_order_relaxed);
        }
        instance = CreatePolicy<T>::create();
        instance_.exchange(instance, std::memory_order_acq_rel);
        LifetimePolicy<T>::scheduleDestruction(instance, &destroySingleton);
        return instance;
    }

    RZ_Singleton(const RZ_Singleton&) = delete;
    RZ_Singleton& operator=(const RZ_Singleton&) = delete;

protected:
    RZ_Singleton() = default;
    virtual ~RZ_Singleton() = default;

private:
    // Run at process exit (without the creation lock).
    static void destroySingleton() {
        T* instance = instance_.load(std::memory_order_acquire);
        if (instance != nullptr) CreatePolicy<T>::destroy(instance);
        instance_.exchange(nullptr, std::memory_order_acq_rel);
        destroyed_.store(true, std::memory_order_relaxed);
    }

    static inline std::atomic<T*> instance_{nullptr};
    static inline std::atomic<bool> destroyed_{false};
    static inline std::mutex lock_;
};

}  // namespace kiv
