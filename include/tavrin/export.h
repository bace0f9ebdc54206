#pragma once

// The library is built with hidden visibility; only what carries TAVRIN_API is exported.
#if defined(_WIN32)
#define TAVRIN_API
#else
#define TAVRIN_API __attribute__((visibility("default")))
#endif
