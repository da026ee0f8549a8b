// SPDX-License-Identifier: GPL-3.0-or-later
#include "highaddresses.h"

#include <algorithm>
#include <cstdint>
#include <windows.h>

namespace parvelin::test {

#if defined(_WIN64)
void reserveAddressSpaceBelow4GiB() {
    constexpr std::uintptr_t kLimit = std::uintptr_t{1} << 32;
    // Reservations start on the allocation granularity; a smaller free piece can hold nothing.
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const std::uintptr_t granularity = system.dwAllocationGranularity;
    auto address = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
    MEMORY_BASIC_INFORMATION region;
    while (address < kLimit && ::VirtualQuery(reinterpret_cast<void*>(address), &region,
                                              sizeof region) == sizeof region) {
        const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
        const std::uintptr_t end = std::min(base + region.RegionSize, kLimit);
        if (region.State == MEM_FREE) {
            const std::uintptr_t start = (base + granularity - 1) / granularity * granularity;
            if (start < end) {
                // Never released: the process keeps the low addresses out of use.
                ::VirtualAlloc(reinterpret_cast<void*>(start), end - start, MEM_RESERVE,
                               PAGE_NOACCESS);
            }
        }
        address = base + region.RegionSize;
    }
}
#endif

} // namespace parvelin::test
