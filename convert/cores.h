// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One unit a platform.

namespace parvelin {

// How many processors this process may run on (taskset and the like count), at least 1.
unsigned usableProcessors();

} // namespace parvelin
