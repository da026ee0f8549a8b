// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"
#include "panetext.h"
#include "property.h"
#include "streamconvert.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using parvelin::Cipher;
using parvelin::fuzz::require;

// The first byte chooses the cipher and how many of the next bytes give the lengths of the
// pieces, used in turn (a 0 puts an empty piece before 256 bytes); the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const Cipher cipher = (data[0] & 1) != 0 ? Cipher::Decrypt : Cipher::Encrypt;
    const std::size_t lengthCount = std::min<std::size_t>(1 + ((data[0] >> 1) & 7), size - 1);
    const std::uint8_t* const lengths = data + 1;
    const std::string_view file(reinterpret_cast<const char*>(data + 1 + lengthCount),
                                size - 1 - lengthCount);

    std::string streamed;
    parvelin::StreamConverter converter(
        cipher, [&streamed](std::string_view converted) { streamed += converted; });
    std::string_view rest = file;
    for (std::size_t piece = 0; !rest.empty(); ++piece) {
        std::size_t length = lengthCount == 0 ? rest.size() : lengths[piece % lengthCount];
        if (length == 0) {
            converter.convert({});
            length = 256;
        }
        length = std::min(length, rest.size());
        converter.convert(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    converter.finish();
    require(streamed == parvelin::convertPane(parvelin::paneTextFromFile(file), cipher),
            "the pieces convert as the whole file loaded and converted");
    return 0;
}
