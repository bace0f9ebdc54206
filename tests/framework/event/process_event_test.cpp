// The id-to-handler table of event-driven components, and creation by class name.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/event/object_factory_mgr.h"
#include "framework/event/process_event.h"

namespace {

// Puts the id into the header's eName, which is the key processEvent looks up; the name "t" plays
// no part in the dispatch.
kiv::EventPtr eventOf(int32_t id) {
    kiv::EventPtr event(new kiv::Event("t"));
    event->getHeader().eName = id;
    return event;
}

// Passes itself as the template argument, so the table can hold pointers to Component's own member
// functions. seen keeps the order in which handlers ran.
class Component : public kiv::ProcessEvent<Component> {
  public:
    // Writes the id as well, because the test registers this one handler under several ids and
    // must tell the calls apart.
    void onFirst(const kiv::EventPtr& event) { seen.push_back("first:" + std::to_string(event->getEName())); }
    void onSecond(const kiv::EventPtr&) {
        seen.push_back("second");
        registerHandler(3, &Component::onFirst);  // from inside a handler: no lock is held
    }
    void onThrow(const kiv::EventPtr&) { throw std::runtime_error("handler failed"); }
    std::vector<std::string> seen;
};

// processEvent answers 0 when a handler ran and -10000 when the id has none. Id 2 runs onSecond,
// the later registration, which adds id 3 on the way; that is why the next event, id 3, finds a
// handler and leaves "first:3".
TEST(ProcessEventTable, DispatchesByIdAndAnswersMissingIds) {
    Component component;
    component.registerHandler(1, &Component::onFirst);
    component.registerHandler(2, &Component::onFirst);
    component.registerHandler(2, &Component::onSecond);  // replaces
    EXPECT_EQ(component.processEvent(eventOf(1)), 0);
    EXPECT_EQ(component.processEvent(eventOf(2)), 0);
    EXPECT_EQ(component.processEvent(eventOf(3)), 0);
    EXPECT_EQ(component.processEvent(eventOf(4)), -10000);
    EXPECT_EQ(component.seen, (std::vector<std::string>{"first:1", "second", "first:3"}));
    component.registerHandler(5, &Component::onThrow);
    // An exception from a handler passes through processEvent to the caller, and the handler stays
    // registered afterwards.
    EXPECT_THROW(component.processEvent(eventOf(5)), std::runtime_error);
    EXPECT_TRUE(component.hasHandler(5));
    EXPECT_FALSE(component.hasHandler(6));
}

// Readers dispatch while a writer adds ids (growing the table several times) and replaces
// handlers: an id once registered is always found, an id never registered never is, and each
// replacement is seen whole.
class Counter : public kiv::ProcessEvent<Counter> {
  public:
    // Relaxed order is enough: the totals are compared only after both readers are joined.
    void onOne(const kiv::EventPtr&) { ones.fetch_add(1, std::memory_order_relaxed); }
    void onTwo(const kiv::EventPtr&) { twos.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int64_t> ones{0};
    std::atomic<int64_t> twos{0};
};

TEST(ProcessEventTable, ReadersDispatchWhileTheTableGrowsAndHandlersAreReplaced) {
    constexpr int32_t kIds = 600;
    Counter counter;
    counter.registerHandler(0, &Counter::onOne);
    std::atomic<int32_t> registered{1};  // ids below it have a handler
    std::atomic<bool> done{false};
    std::atomic<int64_t> misses{0};
    auto reader = [&] {
        while (!done.load(std::memory_order_acquire)) {
            const int32_t known = registered.load(std::memory_order_acquire);
            // Steps by 7 to touch ids all over the table in a short pass; with 600 known ids that
            // is 0, 7, up to 595.
            for (int32_t id = 0; id < known; id += 7) {
                if (counter.processEvent(eventOf(id)) != 0) misses.fetch_add(1);
            }
            // Negative ids are never registered, so this probe must miss: with known = 1 it asks
            // for -2.
            if (counter.hasHandler(-known - 1)) misses.fetch_add(1);
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    for (int32_t id = 1; id < kIds; ++id) {
        counter.registerHandler(id, &Counter::onOne);
        // Replaces a handler that readers may be calling right now. As id runs from 1 to 599, id /
        // 2 covers 0 to 299, so those ids end with onTwo and 300 to 599 keep onOne.
        counter.registerHandler(id / 2, &Counter::onTwo);
        // Published only after the registration, with release paired with the reader's acquire: a
        // reader that sees id + 1 must already find a handler for id.
        registered.store(id + 1, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    first.join();
    second.join();
    EXPECT_EQ(misses.load(), 0);
    const int64_t before = counter.twos.load();
    // Each of the ids 0 to 299 must now run onTwo exactly once, which raises twos by 300. Id 600
    // lies just past the last one registered.
    for (int32_t id = 0; id < kIds / 2; ++id) EXPECT_EQ(counter.processEvent(eventOf(id)), 0);
    EXPECT_EQ(counter.twos.load() - before, kIds / 2);
    EXPECT_EQ(counter.processEvent(eventOf(kIds)), -10000);
}

struct Shape {
    // Virtual because created objects are deleted through a unique_ptr to Shape.
    virtual ~Shape() = default;
    virtual std::string name() const = 0;
};
struct Square : Shape {
    std::string name() const override { return "square"; }
};
struct Circle : Shape {
    std::string name() const override { return "circle"; }
};

}  // namespace

KIV_DECLARE_OBJECT_FACTORY(Shape)
KIV_DEFINE_OBJECT_FACTORY(Shape)

namespace {

// The factory is one object for the whole process, so this test counts on "Square" being
// unregistered and on no other names being present when it starts.
TEST(ObjectFactory, CreatesByClassNameAndRefusesUnknownNames) {
    using Factory = kiv::ObjectFactoryMgr<Shape>;
    Factory* factory = Factory::getInstance();
    EXPECT_EQ(factory, Factory::getInstance());
    EXPECT_EQ(factory->createObject("Square"), nullptr);
    // Creates a Circle under the name "Square" on purpose: the name() of the created object then
    // shows which of the two creators ran.
    factory->registerCreator("Square", [] { return new Circle; });
    factory->registerCreator("Square", [] { return new Square; });  // the later creator wins
    EXPECT_TRUE(factory->isRegistered("Square"));
    EXPECT_EQ(factory->classNames(), (std::vector<std::string>{"Square"}));
    std::unique_ptr<Shape> shape(factory->createObject("Square"));
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->name(), "square");
    // Names are matched with their case, so "square" is unknown and gives null.
    EXPECT_EQ(factory->createObject("square"), nullptr);
}

TEST(ObjectFactory, RegistersAndCreatesFromSeveralThreads) {
    using Factory = kiv::ObjectFactoryMgr<Shape>;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Each thread registers its own name again in all 200 rounds and creates from it at once,
        // so lookups run while other threads change the same table. A failed ASSERT here leaves
        // only this lambda, not the test.
        threads.emplace_back([i] {
            for (int k = 0; k < 200; ++k) {
                Factory::getInstance()->registerCreator("Circle" + std::to_string(i), [] { return new Circle; });
                std::unique_ptr<Shape> shape(Factory::getInstance()->createObject("Circle" + std::to_string(i)));
                ASSERT_NE(shape, nullptr);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(Factory::getInstance()->isRegistered("Circle3"));
}

}  // namespace
