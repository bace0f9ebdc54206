#pragma once
// Thin wrappers over the operating-system calls the framework uses. Each does
// exactly the system call named and nothing more; the Linux counterparts are listed in
// docs/architecture.md (Platform layer).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace kiv {

// A time stamp of seconds and microseconds since 1970-01-01 00:00:00 UTC. Both fields are
// 64-bit, so no value wraps in 2038.
struct RZ_TimeVal {
    int64_t tv_sec = 0;
    int64_t tv_usec = 0;  // 0 to 999999
};

class RZ_Platform {
  public:
    // close() of a socket descriptor; the system's result.
    static int closeSocket(int fd);
    // fopen(); null on failure.
    static FILE* openFile(const char* path, const char* mode);
    // The wall clock (clock_gettime(CLOCK_REALTIME)) as seconds and microseconds; always 0.
    static int gettimeofday(RZ_TimeVal& tv);
    // Seconds to broken-down UTC / local time; false when the seconds cannot be represented.
    static bool gmtime(int64_t seconds, struct tm& out);
    static bool localtime(int64_t seconds, struct tm& out);
    // Broken-down time read as UTC to seconds (the argument is not modified).
    static int64_t timegm(const struct tm& in);
    static int stat(const char* path, struct stat& out);
    // mkdir() with mode 0777 (narrowed by the process umask).
    static int mkdir(const char* path);
    static int rmdir(const char* path);
    static int strcasecmp(const char* a, const char* b);
    static int strncasecmp(const char* a, const char* b, size_t n);
    // The calling thread's last system error code (errno).
    static int lastError();
};

}  // namespace kiv
