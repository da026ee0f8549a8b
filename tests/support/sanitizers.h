// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// AddressSanitizer reserves terabytes of shadow memory and aborts instead of throwing
// std::bad_alloc, so tests that run out of memory under an address-space limit mean nothing
// there; the ordinary build runs them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
