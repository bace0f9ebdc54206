#pragma once
// Options of one store database: how it is opened, written, tuned and replicated. The store
// keeps a copy of the block it was opened with.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/store_records.h"

namespace Json {
class Value;
}

namespace tsb {

struct RocksConfig {
    bool create_if_missing = true;
    bool read_only = false;  // writes are refused (-104)
    int32_t prefix_length = 0;  // above 0: a fixed-prefix extractor of this length on every table
    uint64_t wal_size_limit_mb = 102400;
    uint64_t wal_ttl_seconds = 7776000;
    bool disable_wal = false;
    bool sync = false;
    bool as_master = true;
    RocksPeer local_peer;
    RocksPeer master_peer;
    uint32_t sync_timeout_ms = 10000;
    uint32_t append_timeout_ms = 3000;
    bool append_sync = false;
    uint32_t binlog_request_count = 10;
    bool open_read_only = false;  // as a secondary instance when secondary_path is set
    std::string secondary_path;
    uint32_t catch_up_interval_ms = 3000;
    int32_t max_open_files = 4096;
    uint32_t sync_interval_ms = 3000;
    bool push_enabled = false;
    uint32_t timeout_ms = 60000;  // not used by the store
    uint64_t target_file_size_base = 67108864;
    int64_t target_file_size_multiplier = 1;
    bool skip_stats_update_on_db_open = true;
    uint64_t max_total_wal_size = 268435456;
    uint32_t max_value_size = 8388608;  // largest single value or batch value sum (-116 beyond)
    uint64_t max_bytes_for_level_base = 268435456;
    int32_t max_bytes_for_level_multiplier = 10;
    int32_t level0_file_num_compaction_trigger = 4;
    int32_t num_levels = 7;
    uint64_t db_write_buffer_size = 0;
    uint32_t write_buffer_size = 67108864;
    int32_t max_write_buffer_number = 2;
    uint32_t block_cache_size = 8388608;
    uint32_t keep_log_file_num = 20;
    uint32_t binlog_max_bytes = 3145728;
    bool cache_index_and_filter_blocks = false;
    bool bloom_block_based_builder = false;
    int32_t bloom_bits_per_key = 10;
    uint64_t block_size = 4096;
    double data_block_hash_table_util_ratio = 0.75;
    uint8_t data_block_index_type = 0;
    uint8_t index_type = 0;  // applied only when prefix_length is above 0
    std::vector<int32_t> compression_per_level;
    bool whole_key_filtering = true;
    uint32_t read_amp_bytes_per_bit = 0;
    bool enable_index_compression = true;
    bool use_delta_encoding = true;
    bool reserved_flag = true;  // not used by the store
    std::string binlog_tag_a;
    std::string binlog_tag_b;
    bool notify_updates = false;

    // The store tuning keys of the configuration (defined with the configuration readers in
    // common/); both throw std::logic_error on a bad value.
    static bool parse(const Json::Value& root, RocksConfig& config);
    static bool parseMap(const std::map<std::string, std::string>& values, RocksConfig& config);
};

}  // namespace tsb
