// Reply dispatch of the replication calls and the request/reply bodies.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "framework/base/rz_exception.h"
#include "framework/codec/zel_exception.h"
#include "store/replication/replication_fixture.h"

namespace store_test {
namespace {

// Passed to each onDispatch call that takes a context, and compared afterwards with what the
// callback saw.
const tsb::RocksSyncPrxCallback::Context kContext = {{"k", "v"}};

// The callback class used without overrides throws from each of its five reply methods and five
// exception methods. The code picks the method: 0 takes the reply one, anything else tried here
// the _exception one. For example, i = 2 with code -7 must give "callback_getBinLog_exception()
// overloading incorrect."
TEST(ReplicationDispatch, DefaultsRaiseTheirNames) {
    tsb::RocksSyncPrxCallback plain;
    const std::string names[] = {"addSlave", "appendBinLog", "getBinLog", "queryInstanceInf", "writeWal"};
    // Same order as names, because the loop pairs the two arrays by index.
    const std::string bodies[] = {
        tsb::encodeReplyBody(0, tsb::AddSlaveRsp()), tsb::encodeReplyBody(0, tsb::AppendBinLogRsp()),
        tsb::encodeReplyBody(0, tsb::BinLogRsp()), tsb::encodeReplyBody(0, tsb::InstInfRsp()),
        tsb::encodeReplyBody(0, tsb::WriteWalRsp())};
    for (size_t i = 0; i < std::size(names); ++i) {
        for (int32_t code : {0, -7}) {
            const std::string expected =
                "callback_" + names[i] + (code == 0 ? "" : "_exception") + "() overloading incorrect.";
            try {
                plain.onDispatch(names[i], code, bodies[i], kContext);
                // Reached only when the dispatch returns normally, which is the failure this test
                // looks for.
                ADD_FAILURE() << expected;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }
}

TEST(ReplicationDispatch, UnknownNamesAndBadBodies) {
    tsb::RocksSyncPrxCallback plain;
    // Names match exactly: another case, an empty name or an extra character gives -3 as a return
    // value. The empty body raises no decoding error, so the name is settled first.
    for (const char* name : {"getbinlog", "GetBinLog", "", "getBinLog2"}) {
        EXPECT_EQ(plain.onDispatch(name, 0, "", kContext), -3) << name;
    }
    // Outside a dispatch there is no context to hand out. The call is repeated below because
    // EXPECT_THROW checks the type but not the text.
    EXPECT_THROW(tsb::RocksSyncPrxCallback::getResponseContext(), kiv::RZ_Exception);
    try {
        tsb::RocksSyncPrxCallback::getResponseContext();
    } catch (const kiv::RZ_Exception& e) {
        EXPECT_STREQ(e.what(), "cann't get response context");
    }
    // A reply body needs the result at tag 0 and the record at tag 2.
    kiv::ZelOutputStream<kiv::BufferWriterString> onlyResult;
    // A result at tag 0 with no record; the second stream has the record at tag 2 but no result.
    // Either gap alone must make decoding throw.
    onlyResult.write(int32_t{0}, 0);
    kiv::ZelOutputStream<kiv::BufferWriterString> onlyRecord;
    onlyRecord.write(tsb::BinLogRsp(), 2);
    for (const std::string& body : {onlyResult.takeBuffer(), onlyRecord.takeBuffer()}) {
        tsb::BinLogRsp rsp;
        EXPECT_THROW(tsb::decodeReplyBody(body, rsp), kiv::ZelException);
    }
}

// Records a reply and the context seen during it.
class Recorder : public tsb::RocksSyncPrxCallback {
  public:
    // Runs inside onDispatch, while the context can be fetched, and keeps it in a member because
    // the getter throws again once the dispatch is over.
    void callback_getBinLog(int32_t ret, const tsb::BinLogRsp& rsp) override {
        result = ret;
        lastSeqNo = rsp.lastSeqNo;
        context = getResponseContext();
    }
    // Starts at a value that is not the one the test sends, so a reply that never arrives shows
    // up.
    int32_t result = 1;
    int64_t lastSeqNo = 0;
    Context context;
};

TEST(ReplicationDispatch, ReplyCarriesItsContext) {
    Recorder recorder;
    tsb::BinLogRsp rsp;
    rsp.lastSeqNo = 42;
    // Two codes are in play. The 0 argument says the call itself went through and selects the
    // reply method; the -100 inside the body reaches that method as ret. onDispatch still returns
    // 0.
    EXPECT_EQ(recorder.onDispatch("getBinLog", 0, tsb::encodeReplyBody(-100, rsp), kContext), 0);
    EXPECT_EQ(recorder.result, -100);
    EXPECT_EQ(recorder.lastSeqNo, 42);
    EXPECT_EQ(recorder.context, kContext);
    EXPECT_THROW(tsb::RocksSyncPrxCallback::getResponseContext(), kiv::RZ_Exception);
}

// The RPC client's hand-over: the finished call's name, its packet's code, body and context.
TEST(ReplicationDispatch, FinishedCallMessagesAreDispatchedByName) {
    // Builds a finished call: the name sits in the request, while code, body and context sit in
    // the response.
    auto finished = [](const std::string& name, int32_t code, const std::string& body) {
        kiv::ReqMessagePtr message(new kiv::ReqMessage);
        message->request.funcName = name;
        message->response->ret = code;
        message->response->buffer.assign(body.begin(), body.end());
        message->response->context = kContext;
        return message;
    };
    // Held through the base pointer type; the casts below are valid because the object is a
    // Recorder.
    tsb::RocksSyncPrxCallbackPtr recorder(new Recorder);
    tsb::BinLogRsp rsp;
    rsp.lastSeqNo = 7;
    EXPECT_EQ(recorder->onDispatch(finished("getBinLog", 0, tsb::encodeReplyBody(0, rsp))), 0);
    EXPECT_EQ(static_cast<Recorder&>(*recorder).lastSeqNo, 7);
    EXPECT_EQ(static_cast<Recorder&>(*recorder).context, kContext);
    EXPECT_EQ(recorder->onDispatch(finished("GetBinLog", 0, tsb::encodeReplyBody(0, rsp))), -3);
    try {
        // Recorder overrides only the reply method, so a non-zero code still lands in the default
        // exception method and throws. The empty body does no harm on that path.
        recorder->onDispatch(finished("getBinLog", -7, ""));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "callback_getBinLog_exception() overloading incorrect.");
    }
}

// A callback bound to the master and one slave reacts to a failed append by taking that slave out
// of the master's table. Here onDispatch returns the failed call's code, -5, rather than 0.
TEST_F(ReplicationTest, AppendExceptionRemovesTheSlave) {
    master_ = open(masterPath(), smallConfig());
    const tsb::RocksPeer slave = makePeer("tsb.slave", 7002);
    tsb::RocksPeerState syncing;
    syncing.state = tsb::ROCKS_STATE_SYNCING;
    master_->updateSlaveState(slave, syncing);
    tsb::RocksCallback callback(master_, slave);
    EXPECT_EQ(callback.onDispatch("appendBinLog", -5, "", kContext), -5);
    EXPECT_TRUE(master_->copySlaves().empty());
}

}  // namespace
}  // namespace store_test
