// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the Windows file tests share: the layer takes UTF-8 names, and some rows can only say
// what wine does.

#include <filesystem>
#include <string>
#include <windows.h>

namespace parvelin::test {

inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return {name.begin(), name.end()};
}

// Wine's own export, which Windows does not have.
inline bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace parvelin::test
