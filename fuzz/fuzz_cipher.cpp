// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"
#include "property.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using parvelin::Cipher;
using parvelin::fuzz::lacksByte;
using parvelin::fuzz::require;

namespace {

// Compares shiftBytes, given one buffer as both source and destination, with what shiftLine
// returned to the fuzz entry point; expected must come from the same cipher and input.
void checkInPlace(const Cipher cipher, const std::string_view input, const std::string& expected) {
    std::string buffer(input);
    parvelin::shiftBytes(cipher, buffer.data(), buffer.data(), buffer.size());
    require(buffer == expected, "in place equals out of place");

    // Starting one byte in moves the vector loop off its alignment, and the byte before the
    // range must stay untouched.
    if (!input.empty()) {
        // A one-byte input is still valid here: the range starts at the string's terminator with
        // length 0, and both tails compared below are empty.
        std::string shiftedTail(input);
        parvelin::shiftBytes(cipher, shiftedTail.data() + 1, shiftedTail.data() + 1,
                             shiftedTail.size() - 1);
        require(shiftedTail[0] == input[0], "the byte before the range is untouched");
        require(std::string_view(shiftedTail).substr(1) == std::string_view(expected).substr(1),
                "a range converts like the whole");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The length travels with the view, so zero bytes in the input are tested like any others.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string encrypted = parvelin::shiftLine(Cipher::Encrypt, input);
    const std::string decrypted = parvelin::shiftLine(Cipher::Decrypt, input);

    // Lengths are compared first because the loop indexes both results by positions in the input.
    require(encrypted.size() == size, "encryption keeps the length");
    require(decrypted.size() == size, "decryption keeps the length");
    for (std::size_t i = 0; i < size; ++i) {
        // Plain char may be signed: byte 200 could otherwise arrive as -56.
        const auto byte = static_cast<unsigned char>(input[i]);
        require(static_cast<unsigned char>(encrypted[i]) ==
                    parvelin::shiftByte(Cipher::Encrypt, byte),
                "a line encrypts byte by byte");
        require(static_cast<unsigned char>(decrypted[i]) ==
                    parvelin::shiftByte(Cipher::Decrypt, byte),
                "a line decrypts byte by byte");
    }
    require(lacksByte(encrypted, 127), "encryption never gives 127");
    require(lacksByte(decrypted, 31), "decryption never gives 31");
    // 31 and 126 both encrypt to a space, and 127 and 32 both decrypt to "~": only those break
    // the round trips.
    if (lacksByte(input, 31)) {
        // With a 31 in the input this would fail: 31 encrypts to 32, which decrypts to 126.
        require(parvelin::shiftLine(Cipher::Decrypt, encrypted) == input,
                "decrypt(encrypt(s)) == s");
    }
    if (lacksByte(input, 127)) {
        // Likewise 127 decrypts to 126, which encrypts to 32.
        require(parvelin::shiftLine(Cipher::Encrypt, decrypted) == input,
                "encrypt(decrypt(s)) == s");
    }

    // Each cipher is paired with its own result from above.
    checkInPlace(Cipher::Encrypt, input, encrypted);
    checkInPlace(Cipher::Decrypt, input, decrypted);
    return 0;
}
