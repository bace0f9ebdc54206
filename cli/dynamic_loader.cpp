#include "cli/dynamic_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace Tavrin::cli {

namespace {

const char* lastError = nullptr;

void clearError() {
    (void)::dlerror();
    lastError = nullptr;
}

void keepError() { lastError = ::dlerror(); }

}  // namespace

void* loadLibrary(const std::string& path) {
    clearError();
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error)) return nullptr;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return nullptr;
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

}  // namespace Tavrin::cli
