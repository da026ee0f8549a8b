// SPDX-License-Identifier: GPL-3.0-or-later
#include "safefile.h"

#include "safefile_shared.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace parvelin {

namespace detail {

// Eight random hex digits.
std::string randomSuffix() {
    std::random_device source;
    const std::uint32_t value = source();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix(8, '0');
    for (int i = 0; i < 8; ++i) {
        // The lowest four bits come first, so 0x1234abcd gives "dcba4321"; the order does not
        // matter for a random value.
        suffix[static_cast<std::size_t>(i)] = kHex[(value >> (4 * i)) & 0xF];
    }
    return suffix;
}

// A 64-bit FNV-1a hash of the identity, with no random part: the same identity gives the same stem
// in a later process too.
std::string MadeName::stemOf(const std::string_view identity) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : identity) {
        // Without the cast, a byte above 0x7F would be sign-extended where char is signed and
        // change the upper bits of the hash as well.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string stem(kBesidePrefix);
    // Leading zeros are kept, so the hash always takes 16 digits and the kind letter stays at a
    // fixed position.
    for (int shift = 60; shift >= 0; shift -= 4) {
        stem += kHex[(hash >> shift) & 0xF];
    }
    return stem;
}

std::string MadeName::make(const std::string_view stem, const Kind kind) {
    return std::string(stem) + '.' + static_cast<char>(kind) + randomSuffix();
}

std::optional<Kind> MadeName::kindOf(const std::string_view name, const std::string_view stem) {
    // The size and prefix tests come first, so that the indexing at kStemLength stays within the
    // name.
    if (name.size() != kLength || !name.starts_with(stem) || stem.size() != kStemLength ||
        name[kStemLength] != '.') {
        return std::nullopt;
    }
    for (const Kind kind : {Kind::Work, Kind::Copy, Kind::Named}) {
        if (name[kStemLength + 1] == static_cast<char>(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

// The name must have the layout that make() gives, as nothing is checked here; the random digits
// stay the same.
std::string MadeName::as(std::string name, const Kind kind) {
    name[kStemLength + 1] = static_cast<char>(kind);
    return name;
}

FileResult failed(const FileStatus status, const FileError error) {
    FileResult result;
    result.status = status;
    result.error = error;
    return result;
}

FileResult failed(const FileStatus status, const int systemError) {
    // A system error of 0 leaves the domain at None, as for openRegular's NotRegular, where the
    // status says it all.
    return failed(status, systemError != 0 ? FileError::system(systemError) : FileError{});
}

FileResult failed(const FileStatus status, const LayerError error) {
    return failed(status, FileError::layer(error));
}

// Only Raced makes a saver's put() look again; KeptChanging does not count.
bool raced(const FileResult& result) {
    return result.error.is(LayerError::Raced);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of(
#ifdef _WIN32
        "/\\"
#else
        '/'
#endif
    );
    if (slash == std::string::npos) {
        return ".";
    }
    // "/a" gives "/", since cutting at the slash would leave nothing; "a/b" gives "a".
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

} // namespace detail

std::string FileError::message() const {
    switch (domain) {
    case ErrorDomain::None:
        return {};
    case ErrorDomain::System:
        return detail::systemMessage(code);
    case ErrorDomain::Layer:
        break;
    }
    switch (static_cast<LayerError>(code)) {
    case LayerError::LockHeld:
        return "Another program held a lock on it";
    case LayerError::Raced:
        return "Another save changed it meanwhile";
    case LayerError::KeptChanging:
        return "Other saves changed it at every try";
    case LayerError::UsedAfterCommit:
        return "Its text was already put in place";
    }
    // Reached by a layer code that matches no enumerator.
    return "Unknown error " + std::to_string(code);
}

} // namespace parvelin
