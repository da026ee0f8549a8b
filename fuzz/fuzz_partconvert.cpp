// SPDX-License-Identifier: GPL-3.0-or-later
#include "cipher.h"
#include "panetext.h"
#include "partconvert.h"
#include "property.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

using parvelin::Cipher;
using parvelin::fuzz::require;

namespace {

// Checks that converting an open file in parts gives the same text as loading and converting it
// whole. The input is split into settings and file bytes, the bytes go into a memory file, and the
// converted output is gathered in a string for comparison.
class Collected final : public parvelin::Output {
public:
    void append(std::string_view bytes) override { text += bytes; }
    bool commit() override { return true; }
    bool discard() override { return text.empty(); }
    std::string text;
};

} // namespace

// The first byte chooses the cipher, the number of workers (1 to 4) and the size of a part (1
// to 32 bytes); the second where in the file the conversion starts; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const Cipher cipher = (data[0] & 1) != 0 ? Cipher::Decrypt : Cipher::Encrypt;
    // For example, 0x2D decrypts with 3 workers (bits 1 and 2 hold 2) and parts of 6 bytes (0x2D
    // >> 3 is 5).
    const parvelin::PartPlan plan{static_cast<std::size_t>(1 + (data[0] >> 3)),
                                  1 + ((data[0] >> 1) & 3U)};
    const std::string_view file(reinterpret_cast<const char*>(data + 2), size - 2);
    // The modulus is size + 1 so that start can also be the very end, where nothing is left to
    // convert.
    const std::size_t start = file.empty() ? 0 : data[1] % (file.size() + 1);

    static const int fd = ::memfd_create("fuzz_partconvert", MFD_CLOEXEC);
    // The descriptor is kept between runs, so truncating first removes what a longer earlier input
    // left.
    require(fd >= 0 && ::ftruncate(fd, 0) == 0 &&
                ::pwrite(fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()),
            "the file is made");
    Collected out;
    const parvelin::PartsResult result =
        parvelin::convertInParts(fd, static_cast<off_t>(start), cipher, out, plan);
    require(result.error == 0, "a file in memory reads without an error");
    require(result.end == static_cast<off_t>(file.size()), "the whole file is read");
    require(out.text ==
                parvelin::convertPane(parvelin::paneTextFromFile(file.substr(start)), cipher),
            "the parts convert as the whole file loaded and converted");
    return 0;
}
