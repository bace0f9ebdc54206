/*
 * Forwards each call to the global function of the same purpose; the leading :: matters where a
 * member shares that function's name, since without it the member would find itself.
 */
#include "framework/util/rz_platform.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>

namespace kiv {

int RZ_Platform::closeSocket(int fd) {
    return ::close(fd);
}

FILE* RZ_Platform::openFile(const char* path, const char* mode) {
    return std::fopen(path, mode);
}

int RZ_Platform::gettimeofday(RZ_TimeVal& tv) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tv.tv_sec = static_cast<int64_t>(ts.tv_sec);
    // Truncates rather than rounds, so 999999999 ns gives 999999 and never a full second.
    tv.tv_usec = static_cast<int64_t>(ts.tv_nsec / 1000);
    return 0;
}

bool RZ_Platform::gmtime(int64_t seconds, struct tm& out) {
    time_t t = static_cast<time_t>(seconds);
    return ::gmtime_r(&t, &out) != nullptr;
}

bool RZ_Platform::localtime(int64_t seconds, struct tm& out) {
    time_t t = static_cast<time_t>(seconds);
    return ::localtime_r(&t, &out) != nullptr;
}

int64_t RZ_Platform::timegm(const struct tm& in) {
    // The system call may normalise the fields it is given, so it works on a copy.
    struct tm copy = in;
    // A result of -1 is ambiguous: it means failure, or one second before the epoch.
    return static_cast<int64_t>(::timegm(&copy));
}

int RZ_Platform::stat(const char* path, struct stat& out) {
    return ::stat(path, &out);
}

int RZ_Platform::mkdir(const char* path) {
    return ::mkdir(path, 0777);
}

int RZ_Platform::rmdir(const char* path) {
    return ::rmdir(path);
}

int RZ_Platform::strcasecmp(const char* a, const char* b) {
    return ::strcasecmp(a, b);
}

int RZ_Platform::strncasecmp(const char* a, const char* b, size_t n) {
    return ::strncasecmp(a, b, n);
}

// Read it right after the failing call, since a later call may overwrite errno.
int RZ_Platform::lastError() {
    return errno;
}

}  // namespace kiv
