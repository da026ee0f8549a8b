// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"
#include "oracles.h"
#include "panetext.h"
#include "property.h"
#include "utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using parvelin::Cipher;
using parvelin::fuzz::require;

namespace {

// Checks how pane text is split into lines, converted and read from a file, on whatever bytes the
// fuzzer supplies. An input first tests the line splitter, then whole conversions in both
// directions are compared with line-by-line ones, file reading with a plain byte loop, and the
// streamed forms with the whole ones. The checks share no state, and the first property that fails
// aborts the process.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A file read one byte at a time: CR LF, lone CR and lone LF all become CR LF.
std::string fileReadByteByByte(const std::string_view bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            text += "\r\n";
            // An LF is skipped only straight after a CR, so "\r\n" gives one break, while "\r\r\n"
            // and "\n\r" give two each.
            if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
        } else {
            text += bytes[i];
        }
    }
    return parvelin::cleanedUtf8(text);
}

void checkLines(const std::string_view input) {
    const std::vector<std::string_view> lines = paneLines(input);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        require(lines[i].find("\r\n") == std::string_view::npos, "no line holds a CR LF");
        if (i > 0) {
            joined += "\r\n";
        }
        joined += lines[i];
    }
    // Just one final break comes off: "a\r\n\r\n" must split into "a" and an empty line, which
    // join to "a\r\n".
    std::string_view expected = input;
    if (expected.ends_with("\r\n")) {
        expected.remove_suffix(2);
    }
    require(joined == expected, "the lines joined by CR LF are the text without its last CR LF");
}

void checkFileText(const std::string_view input) {
    const std::string pane = parvelin::paneTextFromFile(input);
    require(parvelin::isValidUtf8(pane), "a file's text is valid UTF-8");
    require(onlyCrLfBreaks(pane), "a file's text has no lone CR or LF");
    require(pane == fileReadByteByByte(input), "a file reads as byte by byte");
    require(parvelin::paneTextFromFile(pane) == pane, "a pane's text written and read is stable");
    if (input.starts_with(kByteOrderMark)) {
        require(pane.starts_with(kByteOrderMark), "a byte-order mark stays in front");
    }
}

// The streamed forms, in pieces whose sizes the input's own bytes choose, give what the whole
// text gives.
void checkPieces(const std::string_view input) {
    // Pieces are 1 to 17 bytes long: a first byte of 65 gives 1 + 65 % 17 = 15. The cast matters
    // where char is signed: 0xFF would count as -1, the size would be 0 and the file loop below
    // would never advance.
    const std::size_t size = input.empty() ? 1 : 1 + static_cast<unsigned char>(input.front()) % 17;
    for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
        std::string streamed;
        parvelin::convertPane(
            input, cipher, [&streamed](std::string_view piece) { streamed.append(piece); }, size);
        require(streamed == parvelin::convertPane(input, cipher),
                "a pane converted in pieces is the pane converted whole");
    }
    std::string streamed;
    parvelin::PaneTextStream file([&streamed](std::string_view piece) { streamed.append(piece); });
    for (std::size_t pos = 0; pos < input.size(); pos += size) {
        file.append(input.substr(pos, size));
    }
    // The comparison waits for finish, since the input may end in a CR or inside a character, with
    // nothing after it to settle the matter.
    file.finish();
    require(streamed == parvelin::paneTextFromFile(input), "a file read in pieces reads as whole");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkLines(input); // the tests' own oracle, which the checks below rest on
    for (const Cipher cipher : {Cipher::Encrypt, Cipher::Decrypt}) {
        require(parvelin::convertPane(input, cipher) == convertLineByLine(input, cipher),
                "a pane converts as line by line");
    }
    checkFileText(input);
    checkPieces(input);
    return 0;
}
