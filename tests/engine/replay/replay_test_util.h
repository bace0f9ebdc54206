#pragma once
// The replay tests' pieces: a local cache in a fresh directory filled by the cache's own writer
// with the market fixture's 1-minute bars, and quotes read back from replay lines.

#include <memory>
#include <string>

#include "data/cache/local_cache.h"
#include "framework/log/log_test_util.h"
#include "protocol/quote.h"
#include "store/table_helper.h"
#include "tests/support/market/market_fixture.h"

namespace replay_test {

inline const std::string kMinuteTable = "BAR_MIN_1_SH";
inline const std::string kShortLong = "600002.SH.LONGSY";  // the fixture's long symbol cut to 16 bytes

class FilledCache {
  public:
    FilledCache();
    ~FilledCache();
    std::shared_ptr<tsb::TableHelper> table(const std::string& name = kMinuteTable) const;
    const std::shared_ptr<Tavrin::LocalCacheProxy>& cache() const { return cache_; }

  private:
    kiv_test::TempDir dir_;
    std::shared_ptr<Tavrin::LocalCacheProxy> cache_;
};

// A tagged-binary quote line back as a quote.
algo::Quote decodeQuote(const std::string& line);

}  // namespace replay_test
