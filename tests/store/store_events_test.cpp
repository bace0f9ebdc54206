/*
 * Checks that a store opened with notify_updates tells its listeners about the writes it commits,
 * and that the event carrying such a notice survives encoding and decoding. The fixture subscribes
 * a recording listener to the data-update hub before it opens the store. Tests then write through
 * the store or a table writer and look at the recorded notices straight after the call, without
 * waiting, so they rely on delivery being complete when the write returns. A test may also hang a
 * callback on the listener to use the store from inside a delivery. The last test needs no store
 * and works on the event object alone.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/event/event_factory.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_manager.h"
#include "store/store_events.h"
#include "store/table_helper.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "store_fixture.h"

using store_test::StoreTest;

namespace {

// Records every data-update notice and lets a test act on the store from inside the delivery.
class NoticeListener : public kiv::IEventListener {
  public:
    NoticeListener() : kiv::IEventListener("store-test", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        const tsb::DataUpdateNtf& notice = event->getObject<tsb::DataUpdateNtf>();
        {
            // The lock covers just the recording and is gone before the callback runs. A callback
            // may write to the store, and if the resulting notice arrived on this same thread
            // while the lock was held, std::mutex could not be taken a second time.
            std::lock_guard guard(mutex);
            notices.push_back(notice);
            tags.push_back(event->getTag());
        }
        if (onNotice) onNotice(notice);
    }
    std::mutex mutex;
    std::vector<tsb::DataUpdateNtf> notices;
    std::vector<std::string> tags;
    std::function<void(const tsb::DataUpdateNtf&)> onNotice;
};

class NoticeTest : public StoreTest {
  protected:
    void SetUp() override {
        tsb::registerStoreEvents();
        // The plain pointer is kept so that tests can reach the recorded fields. The fixture never
        // deletes it; handle_ is what subscribe and unsubscribe take.
        listener_ = new NoticeListener;
        handle_ = kiv::IEventListenerPtr(listener_);
        // Subscribing before the store is opened means that no notice of this store can be missed.
        // TearDown passes the same arguments to undo it.
        hub()->subscribe(handle_, tsb::kDataUpdateEventId, "", 0, "");
        tsb::RocksConfig config = store_test::smallConfig();
        config.notify_updates = true;
        store_ = openStore(config);
    }
    void TearDown() override {
        // Unsubscribing comes before the callback is cleared. The callback holds references to
        // locals of the test body, which no longer exist at this point, so no delivery may reach
        // it any more.
        hub()->unsubscribe(handle_, tsb::kDataUpdateEventId, "", 0, "");
        listener_->onNotice = nullptr;
    }
    static kiv::RemoteSessionServer* hub() {
        return kiv::EventManager::getInstance()->getSessionServer(tsb::kDataUpdateHub);
    }

    NoticeListener* listener_ = nullptr;
    kiv::IEventListenerPtr handle_;
    tsb::RocksWrapperPtr store_;
};

std::string itemValue(const tsb::DataItemBin& item) {
    return std::string(item.value.begin(), item.value.end());
}

}  // namespace

TEST_F(NoticeTest, NoticesFollowCommitsAndListenersMayUseTheStore) {
    std::vector<std::string> readBack;
    listener_->onNotice = [&](const tsb::DataUpdateNtf& notice) {
        std::string value;
        for (const auto& item : notice.items) {
            store_->get(item.key, value, "default");
            readBack.push_back(value);
        }
        // A listener that writes: its notice follows the one it is handling.
        if (notice.opCmd == tsb::OP_DEL) {
            // The write happens just for a delete, which ends the chain: its own notice is an
            // OP_SET and triggers no further write.
            EXPECT_EQ(store_->set("z", "from-listener", "default"), 0);
        }
    };
    ASSERT_EQ(store_->set("a", "1", "default"), 0);
    ASSERT_EQ(store_->setBatch({{"b", "2"}, {"c", "3"}}, "default"), 0);
    ASSERT_EQ(store_->del("a", "default"), 0);
    ASSERT_EQ(store_->delRange("a", "b", "default"), 0);  // no notice

    // Four notices are expected: the set of a, the batch of b and c, the delete of a, and the set
    // of z made by the listener while it handled that delete.
    const auto& n = listener_->notices;
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(n[0].opCmd, tsb::OP_SET);
    EXPECT_EQ(n[1].opCmd, tsb::OP_SET_BAT);
    EXPECT_EQ(n[2].opCmd, tsb::OP_DEL);
    EXPECT_EQ(n[3].opCmd, tsb::OP_SET);
    // A write of one key carries that key as its tag, while a batch has an empty tag.
    EXPECT_EQ(listener_->tags, (std::vector<std::string>{"a", "", "a", "z"}));
    for (size_t i = 1; i < n.size(); ++i) EXPECT_GT(n[i].seqNo, n[i - 1].seqNo);
    EXPECT_GT(n[0].timestamp, 0);
    ASSERT_EQ(n[1].items.size(), 2u);
    EXPECT_EQ(n[1].items[1].key, "c");
    EXPECT_EQ(itemValue(n[1].items[1]), "3");
    // A delete still names its key in an item, but the item has no value.
    EXPECT_TRUE(n[2].items[0].value.empty());
    // The listener read what the write committed.
    EXPECT_EQ(readBack, (std::vector<std::string>{"1", "2", "3", "", "from-listener"}));
}

TEST_F(NoticeTest, WriterChunksArrivePerChunk) {
    tsb::TableManager manager(store_);
    tsb::TableInfo info;
    info.name = "t";
    info.primaryKeyColumns = {tsb::makeColumn("n", 9)};
    info.columns = {tsb::makeColumn("v", 13)};
    ASSERT_EQ(manager.createTable(info), 0);
    auto writer = manager.getMutTableHelper("t");
    // Drops whatever notices creating the table caused, so that the counts below belong to the
    // writer alone.
    listener_->notices.clear();
    // 3 MiB of keys and values exactly after the second record: it closes the first chunk.
    const size_t half = tsb::kChunkBytes / 2 - 4;
    // Each of the first two rows counts 4 key bytes plus half, which is kChunkBytes / 2. The first
    // leaves the chunk half full, the second fills it exactly, and the third has to open a new
    // one.
    ASSERT_EQ(writer->setBatch({{tsb::toBigEndian32(1), std::string(half, 'a')},
                                {tsb::toBigEndian32(2), std::string(half, 'b')},
                                {tsb::toBigEndian32(3), "c"}}),
              0);
    ASSERT_EQ(listener_->notices.size(), 2u);
    EXPECT_EQ(listener_->notices[0].items.size(), 2u);
    EXPECT_EQ(listener_->notices[1].items.size(), 1u);
    // The notice shows the key as stored: the 4-byte table prefix followed by the 4-byte key that
    // was passed in.
    EXPECT_EQ(listener_->notices[0].items[0].key.size(), 8u);  // prefixed
}

TEST(StoreEvents, DataUpdateEventRoundTrip) {
    // This test does not use the fixture, so it registers the event types itself before asking the
    // factory for one by id.
    tsb::registerStoreEvents();
    kiv::EventPtr event = kiv::EventFactory::getInstance()->createObject(tsb::kDataUpdateEventId);
    ASSERT_TRUE(event);
    auto& payload = event->getObject<tsb::DataUpdateNtf>();
    payload.timestamp = 17;
    payload.opCmd = tsb::OP_SET_BAT;
    payload.seqNo = 99;
    for (const char* key : {"k1", "k2", "k3"}) {
        tsb::DataItemBin item;
        item.key = key;
        // The values are the two bytes v1, v2 and v3, so that items of the list can be told apart.
        item.value = {'v', key[1]};
        payload.items.push_back(item);
    }
    const std::vector<char> bytes = event->encode();
    // Decoding goes into a second event made by the factory, so what is found there can have come
    // from the bytes only.
    kiv::EventPtr back = kiv::EventFactory::getInstance()->createObject(tsb::kDataUpdateEventId);
    back->decode(bytes.data(), bytes.size());
    const auto& got = back->getObject<tsb::DataUpdateNtf>();
    ASSERT_EQ(got.items.size(), 3u);
    EXPECT_EQ(got.items[2].key, "k3");
    EXPECT_EQ(got.seqNo, 99);
    EXPECT_EQ(got.opCmd, tsb::OP_SET_BAT);
    EXPECT_EQ(tsb::DataUpdateNtf::staticClassName(), tsb::kDataUpdateEventName);

    // Tag 3 empty: the payload keeps its defaults.
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    // An encoded event built by hand in tag order: the event id, then two empty byte vectors.
    // Decoding has to accept this without trying to read a payload from zero bytes.
    os.write(int32_t{tsb::kDataUpdateEventId}, 1);
    os.write(std::vector<char>(), 2);
    os.write(std::vector<char>(), 3);
    const std::vector<char> empty = os.takeBuffer();
    kiv::EventPtr blank = kiv::EventFactory::getInstance()->createObject(tsb::kDataUpdateEventId);
    blank->decode(empty.data(), empty.size());
    EXPECT_TRUE(blank->getObject<tsb::DataUpdateNtf>().items.empty());
}
