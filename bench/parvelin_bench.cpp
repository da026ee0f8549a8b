// SPDX-License-Identifier: GPL-3.0-or-later
#include "benchtext.h"
#include "cipher.h"
#include "pane.h"
#include "panefile.h"
#include "panetext.h"
#include "parvelinu1.h"
#include "utf8.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <malloc.h>
#include <optional>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <Qsci/qsciscintilla.h>
#include <QString>
#include <QTemporaryDir>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

using parvelin::bench::asciiLines;
using parvelin::bench::kMiB;
using parvelin::bench::mixedUtf8Lines;

constexpr std::size_t kDefaultMiB = 64;
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLf = "\n";

// ---- Resident memory, from /proc/self/status ----

// A field of /proc/self/status given in kB ("VmRSS", "VmHWM"), in bytes.
std::optional<std::size_t> statusBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        const std::string_view view(line);
        if (!view.starts_with(field) || view.size() <= field.size() || view[field.size()] != ':') {
            continue;
        }
        std::string_view rest = view.substr(field.size() + 1);
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        std::size_t kib = 0;
        if (std::from_chars(rest.data(), rest.data() + rest.size(), kib).ec != std::errc()) {
            return std::nullopt;
        }
        return kib * 1024;
    }
    return std::nullopt;
}

// Hands the heap's free pages back, so that memory freed earlier neither counts as held now
// nor hides what the measured work takes.
void releaseFreeHeap() {
    malloc_trim(0);
}

// Lowers the process's peak to what it holds now (Linux 4.0 and later), so that the peak read
// afterwards belongs to the measured work and not to building its input.
bool forgetPeak() {
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return clearRefs.good();
}

// Peak memory is measured from before the text existed, against what the process held then with
// the window and its short start texts.
class PeakMemory {
public:
    // Call before the input is built.
    PeakMemory() {
        releaseFreeHeap();
        before_ = statusBytes("VmRSS");
    }

    // Call once the input is built and whatever only served to build it is freed.
    void start() {
        releaseFreeHeap();
        measuring_ = before_.has_value() && forgetPeak();
    }

    // Call right after the timed loop, before anything else can raise the peak.
    void stop() { peak_ = statusBytes("VmHWM"); }

    // held: the bytes both panes hold at the end.
    void report(benchmark::State& state, std::size_t held) const {
        if (!measuring_ || !peak_.has_value() || held == 0) {
            state.SetLabel("peak memory not measured: /proc/self/clear_refs or status unusable");
            return;
        }
        const std::size_t growth = *peak_ > *before_ ? *peak_ - *before_ : 0;
        using benchmark::Counter;
        state.counters["peak_rss"] =
            Counter(static_cast<double>(*peak_), Counter::kDefaults, Counter::kIs1024);
        state.counters["rss_growth"] =
            Counter(static_cast<double>(growth), Counter::kDefaults, Counter::kIs1024);
        state.counters["pane_bytes"] =
            Counter(static_cast<double>(held), Counter::kDefaults, Counter::kIs1024);
        state.counters["bytes_per_pane_byte"] =
            static_cast<double>(growth) / static_cast<double>(held);
    }

private:
    std::optional<std::size_t> before_;
    std::optional<std::size_t> peak_;
    bool measuring_ = false;
};

// ---- Helpers ----

std::size_t bytesOf(std::size_t mib) {
    return mib * kMiB;
}

void setBytes(benchmark::State& state, std::size_t bytesPerIteration) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytesPerIteration));
}

std::size_t heldInPanes(const TParvelinf1& window) {
    return parvelin::paneBytes(*window.mePlain).size() +
           parvelin::paneBytes(*window.meEncry).size();
}

// The window as the program shows it, with its first paint done, so that lazy set-up that a
// user never waits for on a click stays out of the timing.
void showReady(TParvelinf1& window) {
    window.show();
    QApplication::processEvents();
}

bool writeWhole(const QString& name, std::string_view bytes) {
    QFile file(name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
               static_cast<qint64>(bytes.size()) &&
           file.flush();
}

// A temporary directory holding a file of size bytes in lines of 63 printable bytes and LF,
// the way a text file from a Unix system looks.
class LfFile {
public:
    explicit LfFile(std::size_t size) {
        if (dir_.isValid()) {
            ok_ = writeWhole(path(), asciiLines(size, kLf));
        }
    }

    bool ok() const { return ok_; }
    QString path() const { return dir_.filePath(QStringLiteral("lines.txt")); }
    QString pathFor(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    bool ok_ = false;
};

ino_t inodeOf(const QString& name) {
    struct stat st {};
    return ::stat(QFile::encodeName(name).constData(), &st) == 0 ? st.st_ino : 0;
}

// ---- Core ----

void memcpyBench(benchmark::State& state) {
    const std::string in = asciiLines(bytesOf(kDefaultMiB), kCrLf);
    std::string out(in.size(), '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, in.size());
}

void shiftBench(benchmark::State& state, parvelin::Cipher cipher) {
    const std::string plain = asciiLines(bytesOf(kDefaultMiB), kCrLf);
    // Decryption is timed on what encryption gives, as the program meets it.
    std::string in = plain;
    if (cipher == parvelin::Cipher::Decrypt) {
        parvelin::shiftBytes(parvelin::Cipher::Encrypt, plain.data(), in.data(), plain.size());
    }
    std::string out(in.size(), '\0');
    for (auto _ : state) {
        parvelin::shiftBytes(cipher, in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (cipher == parvelin::Cipher::Decrypt && out != plain) {
        state.SkipWithError("decryption did not give back the text");
    }
    setBytes(state, in.size());
}

void cleanUtf8Bench(benchmark::State& state) {
    // Valid text is left as it is, so cleaning the same buffer again does the same work.
    std::string text = asciiLines(bytesOf(kDefaultMiB), kCrLf);
    const std::size_t size = text.size();
    for (auto _ : state) {
        parvelin::cleanUtf8(text);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    if (text.size() != size) {
        state.SkipWithError("valid text changed");
    }
    setBytes(state, size);
}

void cleanUtf8MixedBench(benchmark::State& state) {
    const std::string text = mixedUtf8Lines(bytesOf(kDefaultMiB));
    std::size_t cleanedSize = 0;
    for (auto _ : state) {
        const std::string cleaned = parvelin::cleanedUtf8(text);
        benchmark::DoNotOptimize(cleaned.data());
        cleanedSize = cleaned.size();
    }
    // In each damaged line the lone 0x80 becomes one '?' and the cut-short E2 82 another, so
    // the line is one byte shorter.
    const std::size_t damagedLines = (text.size() / parvelin::bench::kLineBytes + 11) / 16;
    if (cleanedSize != text.size() - damagedLines) {
        state.SkipWithError("cleaning did not replace what it should");
    }
    setBytes(state, text.size());
}

// ---- Window ----

void paneFillBench(benchmark::State& state) {
    TParvelinf1 window;
    showReady(window);
    const std::string converted =
        parvelin::convertPane(asciiLines(bytesOf(kDefaultMiB), kCrLf), parvelin::Cipher::Encrypt);
    for (auto _ : state) {
        parvelin::setPaneBytes(*window.meEncry, converted);
    }
    if (parvelin::paneBytes(*window.meEncry) != converted) {
        state.SkipWithError("the pane does not hold the text");
    }
    setBytes(state, converted.size());
}

void encryptPaneBench(benchmark::State& state, std::size_t mib) {
    TParvelinf1 window;
    showReady(window);
    PeakMemory memory;
    const std::size_t size = bytesOf(mib);
    parvelin::setPaneBytes(*window.mePlain, asciiLines(size, kCrLf));
    memory.start();
    for (auto _ : state) {
        window.buEncryptClick(nullptr);
    }
    memory.stop();
    if (parvelin::paneBytes(*window.meEncry).size() != size) {
        state.SkipWithError("the encrypted pane is not as long as the plain one");
    }
    memory.report(state, heldInPanes(window));
    setBytes(state, size);
}

void loadFileBench(benchmark::State& state, std::size_t mib) {
    TParvelinf1 window;
    showReady(window);
    PeakMemory memory;
    const std::size_t size = bytesOf(mib);
    const LfFile file(size);
    if (!file.ok()) {
        state.SkipWithError("could not write the file to load");
        return;
    }
    memory.start();
    for (auto _ : state) {
        try {
            parvelin::readFileIntoPane(*window.mePlain, file.path());
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
    }
    memory.stop();
    // Each LF became CR LF.
    if (parvelin::paneBytes(*window.mePlain).size() != size + size / parvelin::bench::kLineBytes) {
        state.SkipWithError("the pane does not hold the file");
    }
    memory.report(state, heldInPanes(window));
    setBytes(state, size);
}

// Saves the 64 MiB pane over a file; with links > 1 the file has a second name, so that the
// save writes it in place.
void saveFileBench(benchmark::State& state, int links) {
    TParvelinf1 window;
    showReady(window);
    const LfFile file(bytesOf(kDefaultMiB));
    if (!file.ok()) {
        state.SkipWithError("could not write the file to load");
        return;
    }
    try {
        parvelin::readFileIntoPane(*window.mePlain, file.path());
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    const std::size_t size = parvelin::paneBytes(*window.mePlain).size();
    const QString target = file.pathFor(QStringLiteral("saved.txt"));
    if (!parvelin::writePaneToFile(*window.mePlain, target).ok()) {
        state.SkipWithError("could not save");
        return;
    }
    for (int link = 1; link < links; ++link) {
        const QString other = file.pathFor(QStringLiteral("link%1.txt").arg(link));
        if (::link(QFile::encodeName(target).constData(), QFile::encodeName(other).constData()) !=
            0) {
            state.SkipWithError("could not give the file a second name");
            return;
        }
    }
    const ino_t inode = inodeOf(target);
    for (auto _ : state) {
        if (!parvelin::writePaneToFile(*window.mePlain, target).ok()) {
            state.SkipWithError("could not save");
            break;
        }
    }
    if (static_cast<std::size_t>(QFileInfo(target).size()) != size) {
        state.SkipWithError("the saved file is not as long as the pane's text");
    }
    if (links > 1 && inodeOf(target) != inode) {
        state.SkipWithError("the file with two names was replaced instead of written in place");
    }
    setBytes(state, size);
}

void writeRawBench(benchmark::State& state) {
    const QTemporaryDir dir;
    if (!dir.isValid()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    // The bytes that the saved pane holds, without the window.
    const std::string bytes = parvelin::paneTextFromFile(asciiLines(bytesOf(kDefaultMiB), kLf));
    const QString target = dir.filePath(QStringLiteral("raw.txt"));
    for (auto _ : state) {
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
                static_cast<qint64>(bytes.size())) {
            state.SkipWithError("could not write");
            break;
        }
        // Once to the disk, as every save does.
        if (!out.flush() || ::fsync(out.handle()) != 0) {
            state.SkipWithError("could not flush");
            break;
        }
        out.close();
    }
    if (static_cast<std::size_t>(QFileInfo(target).size()) != bytes.size()) {
        state.SkipWithError("the written file is not as long as the text");
    }
    setBytes(state, bytes.size());
}

void registerBenchmarks() {
    using benchmark::RegisterBenchmark;
    // Work in memory on this thread: CPU time, and the names stay bare.
    const auto inMemory = [](benchmark::internal::Benchmark* bench) {
        bench->Unit(benchmark::kMillisecond);
    };
    // Work that paints, waits for the disk or may sleep: wall-clock time, which makes the
    // library add "/real_time" to the name.
    const auto timed = [](benchmark::internal::Benchmark* bench) {
        bench->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    inMemory(RegisterBenchmark("BM_Memcpy", memcpyBench));
    inMemory(RegisterBenchmark("BM_Encrypt", shiftBench, parvelin::Cipher::Encrypt));
    inMemory(RegisterBenchmark("BM_Decrypt", shiftBench, parvelin::Cipher::Decrypt));
    inMemory(RegisterBenchmark("BM_CleanUtf8", cleanUtf8Bench));
    inMemory(RegisterBenchmark("BM_CleanUtf8Mixed", cleanUtf8MixedBench));
    timed(RegisterBenchmark("BM_PaneFill", paneFillBench));
    timed(RegisterBenchmark("BM_EncryptPane", encryptPaneBench, kDefaultMiB));
    timed(RegisterBenchmark("BM_LoadFile", loadFileBench, kDefaultMiB));
    timed(RegisterBenchmark("BM_SaveFile", saveFileBench, 1));
    timed(RegisterBenchmark("BM_SaveInPlace", saveFileBench, 2));
    timed(RegisterBenchmark("BM_WriteRaw", writeRawBench));

    // The same work at several sizes, named BM_EncryptPane/<MiB>/real_time and
    // BM_LoadFile/<MiB>/real_time.
    const auto sized = [&](const char* name, void (*bench)(benchmark::State&, std::size_t)) {
        benchmark::internal::Benchmark* series =
            RegisterBenchmark(name, [bench](benchmark::State& state) {
                bench(state, static_cast<std::size_t>(state.range(0)));
            });
        timed(series);
        for (const int mib : {1, 16, 64, 256}) {
            series->Arg(mib);
        }
    };
    sized("BM_EncryptPane", encryptPaneBench);
    sized("BM_LoadFile", loadFileBench);
}

} // namespace

int main(int argc, char** argv) {
    // Widgets need a platform plugin, and a benchmark run usually has no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const QApplication app(argc, argv);
    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
