// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The converter's hold on its process: its standard descriptors and the signals that end it.
// One unit a platform.

#include <array>
#include <optional>
#include <string_view>

namespace parvelin {

struct StandardStreams {
    // Closed at start; now open on the null device, so that no file the program opens takes
    // their numbers and receives what was meant for them.
    std::array<bool, 3> wereClosed{};
};

// Opens standard input, output and error where they are closed; nothing when it cannot.
std::optional<StandardStreams> openStandardStreams();

// From now on SIGINT, SIGTERM and SIGHUP remove what the program gathered beside an output and
// then end it as the signal would have. A signal that was ignored at start stays ignored.
void removeUnfinishedOutputOnSignals();

// The descriptor an output name stands for when it names one of the program's own: - and
// /dev/stdout are 1, /dev/stderr 2, /dev/fd/N and /proc/self/fd/N are N.
std::optional<int> descriptorNamed(std::string_view name);

// Whether writing to out would go into the regular file that reading in has yet to finish, and
// so be read again (as cat refuses: appended to, or at or past where the reading is).
bool wouldReadItsOwnOutput(int in, int out);

} // namespace parvelin
