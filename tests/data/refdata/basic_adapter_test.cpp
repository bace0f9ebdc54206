/*
 * Runs the reference-data loader against an in-process source that counts calls, records requests
 * and can be told to fail. Each test has its own temporary folder, and successive adapters on that
 * folder act as successive program starts. A full load fetches five batches and writes a version
 * file and a cache file; a later start reads the cache and makes one call to see whether it is
 * still current. Calls that fail are tried up to eleven times with a pause after each failure, and
 * failures come back as codes or false, not as exceptions. The last test kills a writing process
 * to show that the cache file stays readable.
 */
#include "data/refdata/basic_adapter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "framework/util/rz_file.h"
#include "support/data/basedata_fixture.h"

namespace {

namespace fs = std::filesystem;
using basedata_fixture::StandInSource;
using Tavrin::BasicZelProxyAdapter;

class BasicAdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tavrin_basedata_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        source = std::make_shared<StandInSource>(basedata_fixture::makeDataBase());
    }
    void TearDown() override { fs::remove_all(dir); }

    // The endpoint stays at its defaults because the source is passed in. The sleeper records each
    // pause instead of waiting, which keeps the retry tests fast; it captures the fixture, so an
    // adapter must not outlive the test.
    std::unique_ptr<BasicZelProxyAdapter> adapter(const std::string& cacheDir = "") {
        ::ServiceEndpoint slot;
        auto made = std::make_unique<BasicZelProxyAdapter>(slot, cacheDir.empty() ? dir : cacheDir, source, 2500);
        made->setSleeper([this](int64_t ms) { pauses.push_back(ms); });
        return made;
    }
    std::string read(const std::string& name) { return kiv::RZ_File::readAll(dir + "/" + name); }

    std::string dir;
    std::shared_ptr<StandInSource> source;
    std::vector<int64_t> pauses;
};

TEST_F(BasicAdapterTest, FirstStartWritesBothFilesAndTheNextStartMakesOneCall) {
    algo::DataBase data;
    ASSERT_TRUE(adapter()->load_basic(true, data));
    EXPECT_EQ(source->calls, 5);
    EXPECT_TRUE(source->requests.front().version.empty());
    EXPECT_EQ(data.refDatas.size(), 10u);
    EXPECT_EQ(data.mStop.size(), 1u);
    EXPECT_EQ(data.factors.size(), 1u);
    EXPECT_EQ(data.constIndex.constIndexInfos.size(), 3u);
    EXPECT_EQ(read("version"), "v1");
    EXPECT_FALSE(read("basedata.cache").empty());

    // The source is shared by the adapters of a test, so its records have to be cleared before the
    // next start is counted.
    source->calls = 0;
    source->requests.clear();
    algo::DataBase again;
    auto second = adapter();
    ASSERT_TRUE(second->load_basic(true, again));
    EXPECT_EQ(source->calls, 1);
    EXPECT_EQ(source->requests.front().version, "v1");
    // The call that checks the cache carries the time limit given to the constructor.
    EXPECT_EQ(source->timeouts.back(), 2500);
    EXPECT_EQ(second->getVersion(), "v1");
    // Comparing the encoded bytes covers the whole record without naming its fields.
    EXPECT_EQ(Tavrin::encodeDataBase(again), Tavrin::encodeDataBase(data));
}

TEST_F(BasicAdapterTest, NewerServiceDataReplacesTheCache) {
    algo::DataBase data;
    ASSERT_TRUE(adapter()->load_basic(true, data));
    source->version = "v2";
    source->data.refDatas.pop_back();
    source->calls = 0;
    algo::DataBase fresh;
    ASSERT_TRUE(adapter()->load_basic(true, fresh));
    // The check is itself the first batch: when it brings newer data, four more calls complete the
    // load, 1 + 4 = 5.
    EXPECT_EQ(source->calls, 5);
    EXPECT_EQ(fresh.refDatas.size(), 9u);
    EXPECT_EQ(read("version"), "v2");
    // When the newer data does not arrive whole, the cache file's data stands.
    source->data.refDatas.pop_back();
    algo::DataBase kept;
    ::ServiceEndpoint slot;
    // The first call answers; every later one raises.
    struct FirstOnly : StandInSource {
        using StandInSource::StandInSource;
        int32_t getDataBaseBin(const algo::DataBaseReq& r, algo::DataBaseRspBin& out, int64_t t) override {
            // The count is still 0 when the first call enters, so that one succeeds and the flag
            // makes the later ones raise.
            if (calls > 0) raiseAlways = true;
            return StandInSource::getDataBaseBin(r, out, t);
        }
    };
    BasicZelProxyAdapter once(slot, dir, std::make_shared<FirstOnly>(source->data, "v3"), 2500);
    // This adapter is not made by the helper, so it needs its own sleeper that does not wait
    // through the retries.
    once.setSleeper([](int64_t) {});
    ASSERT_TRUE(once.load_basic(true, kept));
    // The service now holds 8 instruments and the cache 9, so 9 shows that nothing of the partial
    // load was kept.
    EXPECT_EQ(kept.refDatas.size(), 9u);
    EXPECT_EQ(read("version"), "v2");
}

TEST_F(BasicAdapterTest, VersionFileWithoutCacheFileLoadsInFull) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the adapter reads it.
    std::ofstream(dir + "/version") << "v1";
    algo::DataBase data;
    ASSERT_TRUE(adapter()->load_basic(true, data));
    EXPECT_EQ(source->calls, 5);
    EXPECT_TRUE(source->requests.front().version.empty());
    EXPECT_EQ(data.refDatas.size(), 10u);
}

TEST_F(BasicAdapterTest, NotReadyElevenTimesFails) {
    source->notReadyCalls = 11;
    algo::DataBase data;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(adapter()->load_basic(true, data));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("load base data failed"), std::string::npos);
    // All eleven attempts go to the first batch; once it fails, the other batches are not
    // requested.
    EXPECT_EQ(source->calls, 11);
    // There is a pause after the last failed attempt too, hence eleven pauses and not ten.
    EXPECT_EQ(pauses, std::vector<int64_t>(11, BasicZelProxyAdapter::kNotReadyPauseMs));
    EXPECT_FALSE(fs::exists(dir + "/version"));
    // Ten "not ready" answers still leave the eleventh attempt.
    source->notReadyCalls = 10;
    source->calls = 0;
    EXPECT_TRUE(adapter()->load_basic(true, data));
    // Ten refusals, the first batch on the eleventh attempt and the four other batches make 10 + 1
    // + 4 = 15.
    EXPECT_EQ(source->calls, 15);
}

TEST_F(BasicAdapterTest, FailuresGiveCodesNotExceptions) {
    source->raiseAlways = true;
    std::string version;
    algo::DataBase data;
    auto loader = adapter();
    // 57 means that each attempt raised. The pauses are compared before load_basic runs, since
    // that adds more of them.
    EXPECT_EQ(loader->load_basic_by_fields("exFactors", version, data), 57);
    EXPECT_EQ(source->calls, 11);
    EXPECT_EQ(pauses, std::vector<int64_t>(11, BasicZelProxyAdapter::kFailurePauseMs));
    EXPECT_FALSE(loader->load_basic(true, data));

    source->raiseAlways = false;
    source->corruptPayload = true;
    EXPECT_EQ(loader->load_basic_by_fields("exFactors", version, data), 11);
    EXPECT_NO_THROW(EXPECT_FALSE(loader->load_basic(true, data)));

    // A payload that decompresses but is not a record.
    struct Garbled : StandInSource {
        using StandInSource::StandInSource;
        int32_t getDataBaseBin(const algo::DataBaseReq&, algo::DataBaseRspBin& out, int64_t) override {
            const std::string junk = "\x19\x0c\x7f\xff\xff\xff\xff";
            kiv::CompressUtil::lz4Compress(junk.data(), junk.size(), out.binData);
            out.version = "x";
            return 0;
        }
    };
    ::ServiceEndpoint slot;
    BasicZelProxyAdapter garbled(slot, dir, std::make_shared<Garbled>(algo::DataBase()), 100);
    // The code is the same as for the corrupted payload above, so a caller cannot tell the two
    // apart.
    EXPECT_EQ(garbled.load_basic_by_fields("exFactors", version, data), 11);

    // 16 counts as no change for the first batch only.
    struct NoChangeLater : StandInSource {
        using StandInSource::StandInSource;
        int32_t getDataBaseBin(const algo::DataBaseReq& r, algo::DataBaseRspBin& out, int64_t t) override {
            return r.fields == "mST,mStop" ? 16 : StandInSource::getDataBaseBin(r, out, t);
        }
    };
    BasicZelProxyAdapter noChange(slot, dir, std::make_shared<NoChangeLater>(basedata_fixture::makeDataBase()), 100);
    // A "no change" for a later batch leaves its fields without data, so the full load must fail.
    EXPECT_FALSE(noChange.load_basic(false, data));
    EXPECT_THROW(BasicZelProxyAdapter(slot, dir, nullptr), std::logic_error);
}

TEST_F(BasicAdapterTest, LocalFileChecks) {
    auto loader = adapter();
    // A failed read must leave the caller's version alone, which is checked after a 12 and a 13.
    std::string version = "held";
    algo::DataBase data;
    EXPECT_EQ(loader->load_basic_data_from_local(dir + "/none", version, data), 12);
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of \x03.
    const std::string noInstruments("\x06\x03" "abc" "\x16\x02\x6a\x0b", 9);
    kiv::RZ_File::writeAll(dir + "/empty.cache", noInstruments);
    // The file decodes, but a cache without instruments is refused with its own code, 13, where a
    // missing or undecodable file gives 12.
    EXPECT_EQ(loader->load_basic_data_from_local(dir + "/empty.cache", version, data), 13);
    EXPECT_EQ(version, "held");
    kiv::RZ_File::writeAll(dir + "/bad.cache", std::string("\x17\xff\xff\xff\xff", 5));
    testing::internal::CaptureStdout();
    EXPECT_EQ(loader->load_basic_data_from_local(dir + "/bad.cache", version, data), 12);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("execption:"), std::string::npos);
    fs::resize_file(dir + "/bad.cache", BasicZelProxyAdapter::kMaxCacheFileBytes + 1);  // sparse
    EXPECT_EQ(loader->load_basic_data_from_local(dir + "/bad.cache", version, data), 12);
}

TEST_F(BasicAdapterTest, UnwritableFolderStillLoads) {
    // A folder cannot be created below a regular file, whatever rights the user running the test
    // has.
    std::ofstream(dir + "/plain") << "x";
    algo::DataBase data;
    EXPECT_TRUE(adapter(dir + "/plain/cache")->load_basic(true, data));
    EXPECT_EQ(data.refDatas.size(), 10u);
    EXPECT_FALSE(fs::exists(dir + "/plain/cache/basedata.cache"));
}

// A child process keeps rewriting the files and is killed at an arbitrary moment. The cache must
// then still decode as one whole record.
TEST_F(BasicAdapterTest, KilledWriterLeavesTheOldCacheReadable) {
    algo::DataBase data;
    ASSERT_TRUE(adapter()->load_basic(true, data));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child works on its own copy of the source, so the parent's stays at v1; the folder is
    // shared.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        source->version = "v2";
        auto writer = adapter();
        bool told = false;
        for (;;) {  // full loads, each rewriting both files, until killed
            algo::DataBase fresh;
            writer->load_basic(false, fresh);
            if (!told) {
                // The byte goes out after the first full load, so the kill lands while later
                // rewrites are running.
                told = ::write(ready[1], "x", 1) == 1;
            }
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that died early would give end of file
    // here and not a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it has stopped writing before the cache is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    std::string version;
    algo::DataBase cached;
    EXPECT_EQ(adapter()->load_basic_data_from_local(dir + "/basedata.cache", version, cached), 0);
    EXPECT_EQ(cached.refDatas.size(), 10u);
    EXPECT_TRUE(version == "v1" || version == "v2") << version;
}

}  // namespace
