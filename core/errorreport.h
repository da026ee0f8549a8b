// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace parvelin {

// The text of the report shown for a failure that nothing else handled.
std::string errorReportText(std::string_view message);

} // namespace parvelin
