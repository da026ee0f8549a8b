// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace parvelin {

// On Windows, while hidden, this process's HKEY_CURRENT_USER is a key that holds nothing Qt looks
// for and under which no lasting key can be made, so that what reads the user's registry finds
// nothing and what writes to it is refused. Not nested; only the GUI thread hides. Elsewhere
// there is no registry and it does nothing.
class UserRegistryHidden {
public:
    UserRegistryHidden() { conceal(); }
    ~UserRegistryHidden() { reveal(); }
    UserRegistryHidden(const UserRegistryHidden&) = delete;
    UserRegistryHidden& operator=(const UserRegistryHidden&) = delete;

    void conceal();
    void reveal();

private:
#ifdef _WIN32
    // The key that stands in for the user's, while hidden.
    void* standIn_ = nullptr;
#endif
};

#ifndef _WIN32
inline void UserRegistryHidden::conceal() {}
inline void UserRegistryHidden::reveal() {}
#endif

} // namespace parvelin
