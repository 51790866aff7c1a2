#pragma once

// Defines QUORL_TEST_UNDER_ASAN in an AddressSanitizer build; g++ and clang name it differently.
#if defined(__SANITIZE_ADDRESS__)
#define QUORL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORL_TEST_UNDER_ASAN 1
#endif
#endif
