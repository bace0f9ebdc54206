/*
 * Gives each cache test its own temporary directory and small database options, and reads stored
 * rows back as raw bytes, so that layouts can be checked without the cache's own decoding. The
 * constructor makes the directory, openCache opens a cache on it, rows scans one table of that
 * cache's store, and hexOf prints bytes for comparison. A second openCache in one test works on
 * the same files, so the first cache has to be closed before it.
 */
#pragma once
// A cache in a fresh temporary directory, and raw reads of its tables.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "data/cache/local_cache.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "tests/support/market/market_fixture.h"

namespace cache_test {

inline std::string hexOf(std::string_view bytes) {
    std::string text;
    char byte[4];
    for (char c : bytes) {
        // Through unsigned char, since a signed char holding D6 would widen to FFFFFFD6 and be cut
        // to the buffer.
        std::snprintf(byte, sizeof byte, text.empty() ? "%02X" : " %02X", static_cast<unsigned char>(c));
        text += byte;
    }
    return text;
}

class CacheTest : public ::testing::Test {
  protected:
    CacheTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cache_test_XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        option_.path = dir_;
        option_.db.write_buffer_size = 1 << 20;
        option_.db.block_cache_size = 1 << 20;
        option_.db.max_open_files = 256;
    }
    ~CacheTest() override { std::filesystem::remove_all(dir_); }

    std::shared_ptr<Tavrin::LocalCacheProxy> openCache(const CacheOption& option) {
        auto cache = std::make_shared<Tavrin::LocalCacheProxy>(market_fixture::factors(), option);
        EXPECT_EQ(cache->open(), 0);
        return cache;
    }
    std::shared_ptr<Tavrin::LocalCacheProxy> openCache() { return openCache(option_); }

    // Every row of a table as (key, value) in key order.
    static std::vector<std::pair<std::string, std::string>> rows(const tsb::RocksWrapperPtr& store,
                                                                 const std::string& table) {
        std::vector<std::pair<std::string, std::string>> out;
        tsb::TableManager manager(store);
        const auto reader = manager.getTableHelper(table);
        // A table not created yet gives the same empty result as one without rows.
        if (!reader) return out;
        reader->travelRecord(tsb::makeTableKeyPrefix(reader->getTableInfo()), [&](const tsb::TableRecord& r) {
            out.emplace_back(std::string(r.keyView()), std::string(r.valueView()));
            return true;
        });
        return out;
    }

    std::string dir_;
    CacheOption option_;
};

}  // namespace cache_test
