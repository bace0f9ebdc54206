#pragma once
// Creation by class name, one factory per interface.
//
//   // once, in the interface's own .cpp (the one definition of its factory):
//   KIV_DEFINE_OBJECT_FACTORY(algo::IMarketDataAdaptor)
//   // in its header, so no other translation unit makes a copy:
//   KIV_DECLARE_OBJECT_FACTORY(algo::IMarketDataAdaptor)
//
//   using Factory = kiv::ObjectFactoryMgr<algo::IMarketDataAdaptor>;
//   Factory::getInstance()->registerCreator("BackTestAdaptor", [] { return new BackTestAdaptor; });
//   std::unique_ptr<algo::IMarketDataAdaptor> adaptor(Factory::getInstance()->createObject(name));
//
// getInstance is defined out of line in the one translation unit that expands
// KIV_DEFINE_OBJECT_FACTORY, so every caller (code loaded later by dlopen included) reaches the
// same map; the factory is created on first use (thread-safe) and destroyed at exit. The kit
// has no static initialisers: a component registers its classes from an explicit call before
// it first creates one. The map is guarded by a mutex: registration and creation may run on
// any thread; creators run without the lock.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/log/rz_log.h"

namespace kiv {

template <typename T>
class ObjectFactoryMgr {
  public:
    using Creator = std::function<T*()>;

    static ObjectFactoryMgr* getInstance();

    // Sets the creator of the class name; an existing entry is replaced.
    void registerCreator(const std::string& className, Creator creator) {
        std::lock_guard<std::mutex> guard(mutex_);
        creators_[className] = std::move(creator);
    }

    bool isRegistered(const std::string& className) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return creators_.count(className) != 0;
    }

    std::vector<std::string> classNames() const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> names;
        for (const auto& entry : creators_) names.push_back(entry.first);
        return names;
    }

    // A new object the caller owns; nullptr, with an error line, for an unregistered name.
    T* createObject(const std::string& className) const {
        Creator creator;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const auto found = creators_.find(className);
            if (found != creators_.end()) creator = found->second;
        }
        if (!creator) {
            KIV_FLOG(kLogError) << " ObjectFactoryMgr::createObject className " << className << " empty! "
                                << std::endl;
            return nullptr;
        }
        return creator();
    }

  private:
    ObjectFactoryMgr() = default;

    mutable std::mutex mutex_;
    std::map<std::string, Creator> creators_;
};

}  // namespace kiv

// In the interface's header: no translation unit but the defining one instantiates getInstance.
#define KIV_DECLARE_OBJECT_FACTORY(T) \
    template <>                        \
    ::kiv::ObjectFactoryMgr<T>* ::kiv::ObjectFactoryMgr<T>::getInstance();

// In the interface's one .cpp, at global scope.
#define KIV_DEFINE_OBJECT_FACTORY(T)                                        \
    template <>                                                            \
    ::kiv::ObjectFactoryMgr<T>* ::kiv::ObjectFactoryMgr<T>::getInstance() { \
        static ::kiv::ObjectFactoryMgr<T> factory;                          \
        return &factory;                                                    \
    }
