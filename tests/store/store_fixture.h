/*
 * Gives a test a store under a temporary directory of its own, with the write buffer and block
 * cache set to 1 MiB.
 */
#pragma once
// A fresh store directory per test, removed afterwards, and helpers to open stores in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store/rocks_wrapper.h"

namespace store_test {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tsb_test_XXXXXX").string();
        // mkdtemp overwrites the X characters in place, hence the writable local string.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline tsb::RocksConfig smallConfig() {
    tsb::RocksConfig config;
    config.write_buffer_size = 1 << 20;
    config.block_cache_size = 1 << 20;
    config.max_open_files = 256;
    return config;
}

class StoreTest : public ::testing::Test {
  protected:
    std::string dbPath() const { return dir_.path() + "/db"; }

    // Every call opens the same path, so a test can close a store and reopen it with other
    // settings.
    tsb::RocksWrapperPtr openStore(const tsb::RocksConfig& config = smallConfig()) {
        auto store = std::make_shared<tsb::RocksWrapper>();
        const int32_t rc = store->open(dbPath(), config);
        EXPECT_EQ(rc, 0) << store->getLastError();
        return store;
    }

    // As a base-class member it is destroyed after the members of derived fixtures, which hold the
    // stores.
    TempDir dir_;
};

}  // namespace store_test
