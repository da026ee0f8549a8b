// SPDX-License-Identifier: GPL-3.0-or-later
#include "linkrule.h"

#include <gtest/gtest.h>
#include <string_view>
#include <vector>

namespace parvelin {
namespace {

// Tests two pure rules with tables of made-up facts, so no real links or access lists are needed.
// mayFollowLink decides from a link's owner and its folder whether to follow it;
// folderOpenToOthers decides from an ordered access list whether someone untrusted may add
// entries. The second answer is the kind of fact the first takes as its folderOpenToOthers flag,
// but the tests here check them separately.
struct LinkCase {
    std::string_view name;
    LinkOnTheWay link;
    bool followed;
};

// The first row is the one refusal, and each of the next five changes a single flag of it, which
// is enough to have the link followed.
TEST(LinkRule, AnotherUsersLinkInAFolderOpenToOthersIsNotFollowed) {
    // standsForAnotherName, folderOpenToOthers, ownedByUser, ownedByFolderOwner, ownedBySystem
    const LinkCase cases[] = {
        {"another user's link in an open folder", {true, true, false, false, false}, false},
        {"the user's own link in an open folder", {true, true, true, false, false}, true},
        {"the folder owner's link in an open folder", {true, true, false, true, false}, true},
        {"the system's link in an open folder", {true, true, false, false, true}, true},
        {"another user's link in a closed folder", {true, false, false, false, false}, true},
        {"another user's reparse point that is no link", {false, true, false, false, false}, true},
        {"nothing is a link", {}, true},
    };
    for (const LinkCase& c : cases) {
        EXPECT_EQ(mayFollowLink(c.link), c.followed) << c.name;
    }
}

using Kind = FolderAccess::Kind;

// The order of entries is part of the case: the same deny gives another answer before an allow
// than after it.
struct AccessCase {
    std::string_view name;
    std::vector<FolderAccess> entries;
    bool open;
};

// kind, inheritOnly, addsFiles, addsFolders, trustee, trusted, everyone
const FolderAccess kUserAll{Kind::Allow, false, true, true, "user", true, false};
const FolderAccess kSystemAll{Kind::Allow, false, true, true, "system", true, false};
// Names an untrusted trustee but adds neither files nor folders, so it does not open the folder.
const FolderAccess kEveryoneRead{Kind::Allow, false, false, false, "everyone", false, true};
const FolderAccess kEveryoneFiles{Kind::Allow, false, true, false, "everyone", false, true};
const FolderAccess kUsersFolders{Kind::Allow, false, false, true, "users", false, false};
// Inherit-only: it grants both rights, but only on what is made inside, so it must not count for
// the folder itself.
const FolderAccess kCreatorOwnerAll{Kind::Allow, true, true, true, "creator owner", false, false};

// One right left to an untrusted trustee is enough. With files denied to users and then both
// rights allowed, folders remain and the folder is open. A deny reaches later allows for the same
// trustee, or for anyone if it names everyone.
TEST(LinkRule, AFolderIsOpenWhereSomeoneUntrustedMayAddEntries) {
    const AccessCase cases[] = {
        {"only the user and the system", {kUserAll, kSystemAll, kEveryoneRead}, false},
        {"an empty list lets nobody in", {}, false},
        {"everyone may add files (a shared temp)", {kUserAll, kEveryoneFiles}, true},
        // C:\ and C:\ProgramData give Users or Authenticated Users folders only.
        {"users may add folders", {kSystemAll, kUsersFolders}, true},
        {"what is made inside is not the folder", {kUserAll, kCreatorOwnerAll}, false},
        {"a deny before the allow takes that right back",
         {{Kind::Deny, false, true, false, "everyone", false, true}, kEveryoneFiles},
         false},
        {"a deny of files leaves folders open",
         {{Kind::Deny, false, true, false, "users", false, false},
          {Kind::Allow, false, true, true, "users", false, false}},
         true},
        {"a deny to everyone binds another trustee",
         {{Kind::Deny, false, true, true, "everyone", false, true}, kUsersFolders},
         false},
        {"a deny to one group binds no other",
         {{Kind::Deny, false, true, true, "guests", false, false}, kUsersFolders},
         true},
        {"a deny after the allow comes too late",
         {kEveryoneFiles, {Kind::Deny, false, true, true, "everyone", false, true}},
         true},
        {"an inherit-only deny binds nothing here",
         {{Kind::Deny, true, true, true, "everyone", false, true}, kEveryoneFiles},
         true},
    };
    // EXPECT lets the remaining rows run after a failure, and the row's name tells which one
    // failed.
    for (const AccessCase& c : cases) {
        EXPECT_EQ(folderOpenToOthers(c.entries), c.open) << c.name;
    }
}

} // namespace
} // namespace parvelin
