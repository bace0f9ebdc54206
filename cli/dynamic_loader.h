#pragma once
// The four operations the strategy runner needs of the platform's dynamic loader.
//
//   void* handle = loadLibrary("./libmy_strategy.so");
//   if (const char* error = loaderError()) ...;   // the text of the failed step, or null
//   auto* create = findSymbol(handle, "createStrategy");
//
// The loader's error state is cleared before each load and each lookup, so loaderError() reads
// only what that step left: a stale text from earlier in the process never fails a good load.
// Main thread only (the loader's error text is per thread, but the clear-then-read pairs are
// not atomic against another thread's loads).

#include <string>

namespace Tavrin::cli {

// The path is made absolute first, so a bare name is the file in the working directory and
// never a same-named library on the system's search path. Null when the path names no regular
// file (loaderError() is then null and loadRefusal() says why; a device or a pipe is never
// opened) or the loader refuses it.
void* loadLibrary(const std::string& path);
void* findSymbol(void* handle, const char* name);
// 0 on success, 1 on failure.
int unloadLibrary(void* handle);
// The loader's text for the last failed step since the last clear, or null.
const char* loaderError();
// Why the last loadLibrary did not reach the loader ("No such file or directory"), or null.
const char* loadRefusal();

}  // namespace Tavrin::cli
