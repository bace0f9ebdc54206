#include "framework/base/rz_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

struct Counted : kiv::RZ_HandleBase {
    explicit Counted(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++*destroyed_; }
    std::atomic<int>* destroyed_;
};

struct Node : Counted {
    using Counted::Counted;
    kiv::RZ_AutoPtr<Node> next;
};

struct Derived : Counted {
    using Counted::Counted;
};

struct Other : Counted {
    using Counted::Counted;
};

}  // namespace

// An upcast converts implicitly; a downcast does not compile and goes through dynamicCast.
static_assert(std::is_assignable_v<kiv::RZ_AutoPtr<Counted>&, const kiv::RZ_AutoPtr<Derived>&>);
static_assert(!std::is_assignable_v<kiv::RZ_AutoPtr<Derived>&, const kiv::RZ_AutoPtr<Counted>&>);
static_assert(!std::is_constructible_v<kiv::RZ_AutoPtr<Derived>, const kiv::RZ_AutoPtr<Counted>&>);

TEST(RZAutoPtrTest, TwoHoldersDeleteOnce) {
    std::atomic<int> destroyed{0};
    auto* raw = new Counted(&destroyed);
    EXPECT_EQ(raw->getRef(), 0);
    {
        kiv::RZ_AutoPtr<Counted> first(raw);
        {
            kiv::RZ_AutoPtr<Counted> second = first;
            EXPECT_EQ(raw->getRef(), 2);
        }
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(raw->getRef(), 1);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RZAutoPtrTest, AssigningTheSameObjectKeepsIt) {
    std::atomic<int> destroyed{0};
    kiv::RZ_AutoPtr<Counted> holder(new Counted(&destroyed));
    Counted* raw = holder.get();

    kiv::RZ_AutoPtr<Counted>& alias = holder;
    holder = alias;  // to itself
    EXPECT_EQ(raw->getRef(), 1);
    holder = raw;  // the raw pointer it holds
    EXPECT_EQ(raw->getRef(), 1);

    kiv::RZ_AutoPtr<Counted> other = holder;
    holder = other;  // another holder of the same object
    EXPECT_EQ(raw->getRef(), 2);
    other = std::move(holder);  // a move between holders of the same object drops one reference
    EXPECT_EQ(raw->getRef(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(holder.get(), nullptr);
    other = nullptr;
    EXPECT_EQ(destroyed, 1);
}

// head = head->next: the only reference to the new object lives inside the old one, so the old
// one may be released only after the new reference is taken.
TEST(RZAutoPtrTest, AssignmentTakesTheNewReferenceBeforeReleasingTheOld) {
    std::atomic<int> destroyed{0};
    kiv::RZ_AutoPtr<Node> head(new Node(&destroyed));
    head->next = new Node(&destroyed);
    Node* second = head->next.get();
    EXPECT_EQ(second->getRef(), 1);

    head = head->next;
    EXPECT_EQ(destroyed, 1);  // the first node only
    ASSERT_EQ(head.get(), second);
    EXPECT_EQ(second->getRef(), 1);

    head = nullptr;
    EXPECT_EQ(destroyed, 2);
}

namespace {

// Records, while it is being destroyed, what the holder that released it holds by then.
struct Observer : kiv::RZ_HandleBase {
    static inline kiv::RZ_AutoPtr<Counted>* watched = nullptr;
    static inline Counted* seenPointer = nullptr;
    static inline int32_t seenRef = -1;
    ~Observer() override {
        seenPointer = watched->get();
        seenRef = seenPointer ? seenPointer->getRef() : -1;
    }
};

struct ObservedCounted : Counted {
    using Counted::Counted;
    kiv::RZ_AutoPtr<Observer> observer;
};

}  // namespace

TEST(RZAutoPtrTest, AssignmentStoresTheNewPointerBeforeReleasingTheOld) {
    std::atomic<int> destroyed{0};
    auto* oldObject = new ObservedCounted(&destroyed);
    oldObject->observer = new Observer;
    kiv::RZ_AutoPtr<Counted> holder(oldObject);
    Observer::watched = &holder;

    auto* newObject = new Counted(&destroyed);
    holder = newObject;  // deletes oldObject, whose member deletes the Observer
    EXPECT_EQ(Observer::seenPointer, newObject);
    EXPECT_EQ(Observer::seenRef, 1);
    EXPECT_EQ(destroyed, 1);
    Observer::watched = nullptr;
}

TEST(RZAutoPtrTest, NullDereferenceRaisesWithTheTypeName) {
    kiv::RZ_AutoPtr<Counted> empty;
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_FALSE(empty);
    try {
        (void)empty->getRef();
        FAIL() << "no exception";
    } catch (const kiv::RZ_AutoPtrNull_Exception& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("autoptr null handle error![", 0), 0u) << what;
        EXPECT_EQ(what.back(), ']') << what;
        EXPECT_NE(what.find("Counted"), std::string::npos) << what;
    }
    EXPECT_THROW((void)*empty, kiv::RZ_AutoPtrNull_Exception);
}

TEST(RZAutoPtrTest, DynamicCast) {
    std::atomic<int> destroyed{0};
    kiv::RZ_AutoPtr<Counted> base(new Derived(&destroyed));
    auto derived = kiv::RZ_AutoPtr<Derived>::dynamicCast(base);
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived.get(), base.get());
    EXPECT_EQ(base->getRef(), 2);
    EXPECT_FALSE(kiv::RZ_AutoPtr<Other>::dynamicCast(base));
    EXPECT_FALSE(kiv::RZ_AutoPtr<Derived>::dynamicCast(kiv::RZ_AutoPtr<Counted>()));
    base = nullptr;
    derived = nullptr;
    EXPECT_EQ(destroyed, 1);
}

TEST(RZAutoPtrTest, NoDeleteFlagAndUnheldObjects) {
    std::atomic<int> destroyed{0};
    auto* marked = new Counted(&destroyed);
    marked->setNoDelete(true);
    { kiv::RZ_AutoPtr<Counted> holder(marked); }
    EXPECT_EQ(destroyed, 0);  // not deleted by its last release: it was marked
    EXPECT_EQ(marked->getRef(), 0);
    delete marked;
    EXPECT_EQ(destroyed, 1);

    auto* never = new Counted(&destroyed);  // never given to a holder: not deleted for it
    EXPECT_EQ(destroyed, 1);
    delete never;
}

// Holders on many threads copy and release one object; it is deleted exactly once, by the
// last release.
TEST(RZAutoPtrConcurrencyTest, CopiesOnManyThreadsDeleteOnce) {
    std::atomic<int> destroyed{0};
    kiv::RZ_AutoPtr<Counted> shared(new Counted(&destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([copy = shared]() mutable {
            for (int i = 0; i < 20000; ++i) {
                kiv::RZ_AutoPtr<Counted> local = copy;
                kiv::RZ_AutoPtr<Counted> other;
                other = local;
            }
        });
    }
    shared = nullptr;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(destroyed, 1);
}
