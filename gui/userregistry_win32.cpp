// SPDX-License-Identifier: GPL-3.0-or-later
#include "userregistry.h"

#include <windows.h>

namespace parvelin {

void UserRegistryHidden::conceal() {
    if (standIn_ != nullptr) {
        return;
    }
    // HKLM\HARDWARE is volatile, made afresh at each boot: Windows refuses to make a lasting key
    // under it, to anyone, administrators included, and it holds no Software key.
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    if (::RegOverridePredefKey(HKEY_CURRENT_USER, key) != ERROR_SUCCESS) {
        ::RegCloseKey(key);
        return;
    }
    standIn_ = key;
}

void UserRegistryHidden::reveal() {
    if (standIn_ == nullptr) {
        return;
    }
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegCloseKey(static_cast<HKEY>(standIn_));
    standIn_ = nullptr;
}

} // namespace parvelin
