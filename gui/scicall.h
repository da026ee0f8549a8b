// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

class QsciScintillaBase;

namespace parvelin {

// Scintilla's message call at the width of a pointer on every platform. QScintilla's
// SendScintilla passes and returns long, which is 32 bits on 64-bit Windows: a pointer, a
// position or a length through it is cut there. Scintilla's direct function takes and gives
// its own sptr_t and uptr_t, which are pointer-wide everywhere.
class SciCall {
public:
    using sptr_t = std::intptr_t;
    using uptr_t = std::uintptr_t;

    explicit SciCall(const QsciScintillaBase& pane);

    sptr_t operator()(unsigned int message, uptr_t wParam = 0, sptr_t lParam = 0) const {
        return function_(pointer_, message, wParam, lParam);
    }

    // For the messages that take an address as lParam.
    sptr_t withPointer(unsigned int message, uptr_t wParam, const void* lParam) const {
        return (*this)(message, wParam, reinterpret_cast<sptr_t>(lParam));
    }

    // For the messages that give an address.
    void* pointer(unsigned int message, uptr_t wParam = 0, sptr_t lParam = 0) const {
        return reinterpret_cast<void*>((*this)(message, wParam, lParam));
    }

    // Positions and lengths are signed, as Scintilla's own Sci_Position.
    std::ptrdiff_t position(unsigned int message, std::ptrdiff_t wParam = 0,
                            std::ptrdiff_t lParam = 0) const {
        return (*this)(message, static_cast<uptr_t>(wParam), lParam);
    }

private:
    // Scintilla's SciFnDirect, which has no calling convention of its own.
    using Direct = sptr_t (*)(sptr_t self, unsigned int message, uptr_t wParam, sptr_t lParam);

    Direct function_;
    sptr_t pointer_;
};

static_assert(sizeof(SciCall::sptr_t) == sizeof(void*) && sizeof(SciCall::uptr_t) == sizeof(void*),
              "Scintilla's message parameters are pointer-wide");
static_assert(sizeof(std::ptrdiff_t) == sizeof(void*) && sizeof(std::size_t) == sizeof(void*),
              "positions and lengths are pointer-wide");

} // namespace parvelin
