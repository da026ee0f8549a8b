// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Inside the Windows file layer: names arrive as UTF-8 and Windows takes UTF-16.

#include <string>

namespace parvelin::detail {

// Empty for a name that is no UTF-8, or too long to convert.
std::wstring widePath(const std::string& path);

std::string narrowPath(const std::wstring& path);

} // namespace parvelin::detail
