// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Whether a link met on the way to a file is followed: the rule that keeps a link another user
// planted in a folder others may write from sending a load or a save elsewhere. Each platform
// finds the facts; the decision is the same on both.

#include <span>
#include <string_view>

namespace parvelin {

struct LinkOnTheWay {
    // A link that stands for another name (a symbolic link; on Windows a name-surrogate reparse
    // point, that is a symbolic link or a junction). Other reparse points are the file itself.
    bool standsForAnotherName = false;
    // The folder the link stands in lets someone other than the user, its owner and the system
    // add entries to it.
    bool folderOpenToOthers = false;
    bool ownedByUser = false;
    bool ownedByFolderOwner = false;
    // Owned by an account that may write everywhere anyway (Windows' SYSTEM, Administrators,
    // TrustedInstaller), as the links Windows itself puts in C:\.
    bool ownedBySystem = false;
};

bool mayFollowLink(const LinkOnTheWay& link);

// One entry of a folder's access list, as far as adding entries to the folder goes.
struct FolderAccess {
    enum class Kind { Allow, Deny };
    Kind kind = Kind::Allow;
    // Given to what is made in the folder, not to the folder itself.
    bool inheritOnly = false;
    bool addsFiles = false;
    bool addsFolders = false;
    // The trustee, as something to tell trustees apart by (a SID's string form on Windows).
    std::string_view trustee;
    // The user, the folder's owner or the system.
    bool trusted = false;
    // Everyone: a deny to it binds every trustee.
    bool everyone = false;
};

// Whether a folder's access list, in its order, lets an untrusted trustee add files or folders.
// A deny counts only for the trustee it names and for Everyone: whether another trustee belongs
// to a denied group is not known here, so the folder is taken as open rather than closed.
bool folderOpenToOthers(std::span<const FolderAccess> entries);

} // namespace parvelin
