// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace parvelin::test {

// On 64-bit Windows, reserves every free region of the address space below 4 GiB for the rest of
// the process, so that what is allocated from then on lies above it, as it commonly does on
// Windows with high-entropy address randomisation. Wine puts heaps low, where a pointer cut to
// 32 bits still works. Call first thing in main. Elsewhere it does nothing.
#if defined(_WIN64)
void reserveAddressSpaceBelow4GiB();
#else
inline void reserveAddressSpaceBelow4GiB() {}
#endif

} // namespace parvelin::test
