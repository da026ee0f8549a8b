// SPDX-License-Identifier: GPL-3.0-or-later
// What a keystroke in a pane costs as its text grows: nothing in it may grow with the text,
// neither the scroll bar fit after every edit nor what screen readers are told of the edit and
// the caret (run under scripts/with-a11y-bus for the latter).
#include "benchtext.h"
#include "pane.h"
#include "parvelinu1.h"

#include <benchmark/benchmark.h>
#include <cstddef>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QKeyEvent>
#include <Qsci/qsciscintilla.h>
#include <string>

namespace {

using parvelin::bench::asciiLines;
using parvelin::bench::kMiB;

void sendKey(QWidget& target, Qt::Key key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(&target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(&target, &release);
}

// Where the caret stands in the text while the keys are pressed.
enum class Caret { Start, Middle };

// A key and the one that undoes it.
struct KeyPair {
    Qt::Key forth;
    QString text;
    Qt::Key back;
};

// A key pressed and undone again in a pane of range(0) KiB, with the paint and the scroll bar
// fit that follow each, as in front of a user.
void pressAndUndo(benchmark::State& state, Caret caret, const KeyPair& keys) {
    TParvelinf1 window;
    window.show();
    QApplication::processEvents();
    QsciScintilla& pane = *window.mePlain;
    const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
    parvelin::setPaneBytes(pane, asciiLines(size, "\r\n"));
    const std::size_t position = caret == Caret::Middle ? size / 2 : 0;
    pane.SendScintilla(QsciScintillaBase::SCI_GOTOPOS, static_cast<unsigned long>(position));
    pane.setFocus();
    // On the accessibility bus, a screen reader reads the pane once, and follows it from then
    // on: every edit and caret move is told.
    if (QAccessible::isActive()) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&pane);
        if (accessible == nullptr || accessible->textInterface() == nullptr ||
            accessible->textInterface()->characterCount() <= 0) {
            state.SkipWithError("the pane has no text for screen readers");
            return;
        }
    }
    QApplication::processEvents();
    // The first pair sets up what later ones reuse; a user pays for it once.
    sendKey(pane, keys.forth, keys.text);
    sendKey(pane, keys.back, QString());
    QApplication::processEvents();
    for (auto _ : state) {
        sendKey(pane, keys.forth, keys.text);
        QApplication::processEvents();
        sendKey(pane, keys.back, QString());
        QApplication::processEvents();
    }
    if (parvelin::paneBytes(pane).size() != size) {
        state.SkipWithError("the pane's text changed");
    }
}

KeyPair typeAndDelete() {
    return {Qt::Key_X, QStringLiteral("x"), Qt::Key_Backspace};
}

void typeKeyBench(benchmark::State& state) {
    pressAndUndo(state, Caret::Middle, typeAndDelete());
}

void typeKeyAtStartBench(benchmark::State& state) {
    pressAndUndo(state, Caret::Start, typeAndDelete());
}

void moveCaretBench(benchmark::State& state) {
    pressAndUndo(state, Caret::Middle, {Qt::Key_Right, QString(), Qt::Key_Left});
}

// The sizes, in KiB: 1, 4, 16 and 64 MiB. A keystroke that walks the text shows as growth per
// MiB; one that does not costs the same at every size.
void sizes(benchmark::internal::Benchmark* bench) {
    for (const std::size_t mib : {1, 4, 16, 64}) {
        bench->Arg(static_cast<int>(mib * kMiB / 1024));
    }
    bench->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(typeKeyBench)->Name("BM_TypeKey")->Apply(sizes);

// The same texts with the caret at their start.
BENCHMARK(typeKeyAtStartBench)->Name("BM_TypeKeyAtStart")->Apply(sizes);

// One character to the right and back, in the middle of the text: no edit, but the caret moves.
BENCHMARK(moveCaretBench)->Name("BM_MoveCaret")->Apply(sizes);

} // namespace
