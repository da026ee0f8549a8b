// SPDX-License-Identifier: GPL-3.0-or-later
#include "linkrule.h"

#include <span>
#include <string_view>
#include <vector>

namespace parvelin {

// Decides whether a link is followed and whether an access list leaves a folder open to others.
// mayFollowLink only combines facts its caller has gathered: a link is refused when it stands for
// another name, its folder is open and none of the three accepted owners has it.
// folderOpenToOthers walks the entries once, collecting denies and stopping at the first allow
// from which something is left.
bool mayFollowLink(const LinkOnTheWay& link) {
    return !link.standsForAnotherName || !link.folderOpenToOthers || link.ownedByUser ||
           link.ownedByFolderOwner || link.ownedBySystem;
}

namespace {

struct Denied {
    std::string_view trustee;
    bool files = false;
    bool folders = false;
};

} // namespace

bool folderOpenToOthers(const std::span<const FolderAccess> entries) {
    // Windows reads an access list in order: the first entry that speaks of a right decides it.
    std::vector<Denied> denied;
    Denied everyone;
    const auto deniedTo = [&denied](std::string_view trustee) -> Denied* {
        for (Denied& entry : denied) {
            if (entry.trustee == trustee) {
                return &entry;
            }
        }
        return nullptr;
    };
    for (const FolderAccess& entry : entries) {
        if (entry.inheritOnly || (!entry.addsFiles && !entry.addsFolders)) {
            continue;
        }
        if (entry.kind == FolderAccess::Kind::Deny) {
            Denied* known = entry.everyone ? &everyone : deniedTo(entry.trustee);
            if (known == nullptr) {
                known = &denied.emplace_back(Denied{entry.trustee});
            }
            // Denies add up: one entry may deny files and a later one folders.
            known->files = known->files || entry.addsFiles;
            known->folders = known->folders || entry.addsFolders;
            continue;
        }
        if (entry.trusted) {
            continue;
        }
        const Denied* known = deniedTo(entry.trustee);
        // Files and folders are weighed apart, so an allow of both after a deny of files alone
        // still opens the folder.
        const bool files =
            entry.addsFiles && !everyone.files && (known == nullptr || !known->files);
        const bool folders =
            entry.addsFolders && !everyone.folders && (known == nullptr || !known->folders);
        if (files || folders) {
            return true;
        }
    }
    return false;
}

} // namespace parvelin
