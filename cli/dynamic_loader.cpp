/*
 * Wraps dlopen, dlsym and dlclose so that each step clears two remembered texts, makes its call
 * and then takes dlerror once. loadLibrary screens the path first and records its own objection
 * separately, so which text is set tells a refused path from a loader failure. Both texts describe
 * the latest step only and must be read before the next one.
 */
#include "cli/dynamic_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace Tavrin::cli {

namespace {

const char* lastError = nullptr;
const char* lastRefusal = nullptr;

void clearError() {
    (void)::dlerror();
    lastError = nullptr;
    lastRefusal = nullptr;
}

// Why a path is not handed to the loader at all, or null when it may be.
const char* refusalOf(const std::string& path) {
    if (path.empty()) return "no path given";
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) return "No such file or directory";
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    return nullptr;
}

// Reading dlerror also resets it, so one read is kept; the text stays the loader's and may be
// overwritten by its next call.
void keepError() { lastError = ::dlerror(); }

}  // namespace

void* loadLibrary(const std::string& path) {
    clearError();
    lastRefusal = refusalOf(path);
    if (lastRefusal != nullptr) return nullptr;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        lastRefusal = "the path cannot be made absolute";
        return nullptr;
    }
    void* handle = ::dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
    keepError();
    return handle;
}

void* findSymbol(void* handle, const char* name) {
    clearError();
    void* address = ::dlsym(handle, name);
    keepError();
    return address;
}

int unloadLibrary(void* handle) {
    clearError();
    const int result = ::dlclose(handle) == 0 ? 0 : 1;
    keepError();
    return result;
}

const char* loaderError() { return lastError; }

const char* loadRefusal() { return lastRefusal; }

}  // namespace Tavrin::cli
