// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Inside the Windows file layer: the links on the way to a file, checked before it is opened.

#include <optional>
#include <string>

namespace parvelin::detail {

// 0 where every symbolic link and junction on the way to path may be followed by the rule of
// linkrule.h, ERROR_ACCESS_DENIED where one may not, or the system's error where a link could
// not be looked into. A part that cannot be opened is left to the open that follows.
int checkLinksOnTheWay(const std::wstring& path);

// Whether the folder's access list lets someone other than the user, its owner and the system
// add files or folders to it; nothing where it cannot be read.
std::optional<bool> folderOpenToOthers(const std::wstring& folder);

} // namespace parvelin::detail
