// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// This test program started again to run one of its tests as a child. The child inherits the
// environment as it is at the start, and its output goes nowhere, so that its lines are not
// taken for the parent's.

#include <string>
#include <windows.h>

namespace parvelin::test {

// The child's process and thread; hProcess is null where it could not be started.
inline PROCESS_INFORMATION startChildTest(const std::wstring& test) {
    PROCESS_INFORMATION child{};
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return child;
    }
    std::wstring line = L"\"" + std::wstring(self, length) + L"\" --gtest_filter=" + test;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const HANDLE nowhere =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherited, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nowhere;
    startup.hStdOutput = nowhere;
    startup.hStdError = nowhere;
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &child)) {
        child = {};
    }
    ::CloseHandle(nowhere);
    return child;
}

} // namespace parvelin::test
