/*
 * Lets the start-up tests run the real start sequence without the real bar, factor and download
 * modules. fillWithDoubles() replaces those factories in the process-wide constructor table, and
 * the registry's init then builds doubles that record the cache, sources and calls they receive.
 * The table is shared by the whole process, so a ScopedParts has to exist before it is changed.
 * errorOf() and TempDir serve the checks on failures and on files.
 */
#pragma once
// Doubles for the constructor-table entries that the bar, factor and download modules fill,
// and the helpers the start-up tests share.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/startup/data_parts.h"
#include "tests/support/bar/empty_kbar_api.h"

namespace startup_test {

// Keeps the cache pointer it was made with, so a test can compare it with the one the data API
// exposes.
struct KBarDouble : bar_test::EmptyKBarApi {
    explicit KBarDouble(Tavrin::CachePtr c) : cache(std::move(c)) {}
    Tavrin::CachePtr cache;
};

// Each query returns a null frame: the start-up only has to build this module, and the doubles do
// not stand for real data.
struct FactorDouble : Tavrin::FactorApi {
    explicit FactorDouble(Tavrin::CachePtr c) : cache(std::move(c)) {}
    std::shared_ptr<Tavrin::FactorDataFrame> get_one_field(const std::string&, const std::vector<std::string>&, int,
                                                           int, int, bool) override {
        return nullptr;
    }
    std::shared_ptr<Tavrin::FactorDataFrame> get_field_one_day(const std::vector<std::string>&,
                                                               const std::vector<std::string>&, int, int) override {
        return nullptr;
    }
    std::shared_ptr<Tavrin::FactorDataFrame> get_field_one_symbol(const std::vector<std::string>&,
                                                                  const std::string&, int, int, int, bool) override {
        return nullptr;
    }
    std::shared_ptr<Tavrin::FactorDataFrame> get_table_data(const std::string&, const std::vector<std::string>&,
                                                            int, int, int, const std::vector<std::string>&) override {
        return nullptr;
    }
    std::shared_ptr<Tavrin::FactorDataFrame> get_raw_data(const std::string&, const std::string&, int,
                                                          int) override {
        return nullptr;
    }
    Tavrin::CachePtr cache;
};

// Closes the cache on release, as the download object of the modes with a cache does.
template <typename Base>
struct DownloadDouble : Base {
    int sync_data(const std::string&, int, int, const std::vector<std::string>&, bool) override { return 0; }
    int clear_data(const std::string&) override { return 0; }
    void register_spi(std::shared_ptr<Tavrin::DownloadSpi>) override {}
    std::set<int> get_cache_dates(const std::string&) override { return {}; }
    // The cache stays null until init() has run, so a release after a start that never got that
    // far only counts.
    void release() override {
        ++releases;
        if (cache) cache->close();
    }
    // Stores the cache even when initRc reports a failure, so a later release() can still close
    // it.
    int init(const Tavrin::CachePtr& c) override {
        cache = c;
        return initRc;
    }
    int initRc = 0;
    std::atomic<int> releases{0};
    Tavrin::CachePtr cache;
};

// Records sources and table names in call order, which lets tests check the order of registration
// as well as its result.
struct DirectDouble : DownloadDouble<Tavrin::DirectDownloadApi> {
    void add_source(const std::shared_ptr<Tavrin::DownloadSource>& source) override { sources.push_back(source); }
    int download_data(const std::string& table, int, int, const std::vector<std::string>&) override {
        tables.push_back(table);
        return 0;
    }
    std::vector<std::shared_ptr<Tavrin::DownloadSource>> sources;
    std::vector<std::string> tables;
};

struct ExternDouble : DownloadDouble<Tavrin::ExternDownloadApi> {};

struct SourceDouble : Tavrin::DownloadSource {
    explicit SourceDouble(std::string n) : name(std::move(n)) {}
    std::string name;
};

// Restores the process's constructor table when it goes.
class ScopedParts {
  public:
    // Takes a full copy of the table; the destructor assigns it back, undoing whatever was changed
    // in between. Copying is deleted because two guards with one saved state could restore it
    // twice.
    ScopedParts() : saved_(Tavrin::dataParts()) {}
    ~ScopedParts() { Tavrin::dataParts() = saved_; }
    ScopedParts(const ScopedParts&) = delete;
    ScopedParts& operator=(const ScopedParts&) = delete;

  private:
    Tavrin::DataParts saved_;
};

// Fills every entry of the bar, factor and download modules with doubles; the direct download
// object made last is kept in `direct`.
inline void fillWithDoubles(std::shared_ptr<DirectDouble>* direct = nullptr, int directInitRc = 0) {
    Tavrin::DataParts& parts = Tavrin::dataParts();
    parts.kbar = [](const GlobalOption&, const Tavrin::CachePtr& cache, std::shared_ptr<Tavrin::BarDataHost>) {
        return std::make_shared<KBarDouble>(cache);
    };
    parts.factor = [](const GlobalOption&, const Tavrin::CachePtr& cache, std::weak_ptr<Tavrin::FactorDataHost>) {
        return std::make_shared<FactorDouble>(cache);
    };
    // `direct` is captured as a raw pointer, so the variable it points to must outlive every call
    // of this entry. Each call makes a new object, and the caller's pointer then refers to the
    // latest one.
    parts.directDownload = [direct, directInitRc](std::weak_ptr<Tavrin::DataApi>) {
        auto made = std::make_shared<DirectDouble>();
        made->initRc = directInitRc;
        if (direct) *direct = made;
        return made;
    };
    parts.externDownload = [](const GlobalOption&) { return std::make_shared<ExternDouble>(); };
    parts.factorSource = [](const GlobalOption&, const Tavrin::CachePtr&, std::weak_ptr<Tavrin::FactorDataHost>, int& rc) {
        // Success has to be reported through rc as well as by returning a source.
        rc = 0;
        return std::make_shared<SourceDouble>("factor");
    };
    parts.kbarSource = [](const GlobalOption&, const Tavrin::CachePtr&, std::shared_ptr<Tavrin::BarDataHost>) { return std::make_shared<SourceDouble>("kbar"); };
}

// The text of what `action` raises; "no error" when it returns.
inline std::string errorOf(const std::function<void()>& action) {
    // Catches std::exception and what derives from it; anything else passes through to the test
    // framework. The text is copied into the returned string before the exception object is
    // destroyed.
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tavrin_startup_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code is used because a destructor must not throw; a directory
        // that cannot be removed is simply left.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace startup_test
