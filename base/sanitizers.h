// Whether this build runs under AddressSanitizer, asked the same way of
// either compiler (g++ defines __SANITIZE_ADDRESS__, clang answers
// __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define LUMVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMVANE_ASAN 1
#endif
#endif
