// SPDX-License-Identifier: GPL-3.0-or-later
#include "scicall.h"

#include <bit>
#include <Qsci/qsciscintillabase.h>

namespace parvelin {

// QScintilla gives both addresses at full width only through SendScintillaPtrResult.
SciCall::SciCall(const QsciScintillaBase& pane)
    : function_(std::bit_cast<Direct>(
          pane.SendScintillaPtrResult(QsciScintillaBase::SCI_GETDIRECTFUNCTION))),
      pointer_(reinterpret_cast<sptr_t>(
          pane.SendScintillaPtrResult(QsciScintillaBase::SCI_GETDIRECTPOINTER))) {}

} // namespace parvelin
