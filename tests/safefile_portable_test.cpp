// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer's promises that every platform keeps, with nothing but the standard library
// to set them up: this is what runs on Windows (under wine64 here). The faults that need POSIX
// calls are in safefile_test.cpp.
#include "posixio.h"
#include "safefile.h"

#include <algorithm>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using parvelin::FileResult;
using parvelin::FileSaver;
using parvelin::FileStatus;

class PortableFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        dir_ = fs::temp_directory_path() / ("parvelin-files-" + std::to_string(seed()));
        ASSERT_TRUE(fs::create_directory(dir_));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    static void write(const std::string& name, std::string_view bytes) {
        std::ofstream file(name, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(file.good()) << name;
    }

    static std::string read(const std::string& name) {
        std::ifstream file(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // Sorted, so that what a save left behind shows.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string readAll(const std::string& name, FileResult& result) {
        std::string bytes;
        result =
            parvelin::readFile(name, [&bytes](std::string_view piece) { bytes.append(piece); });
        return bytes;
    }

private:
    fs::path dir_;
};

TEST_F(PortableFiles, ASaveMakesOrReplacesTheFileAndLeavesNothingBeside) {
    const std::string name = path("text.txt");
    // Longer, shorter, empty and one of several pieces' worth.
    const std::string texts[] = {"first\r\n", "a much longer second text\r\n", "x", "",
                                 std::string(700'000, 'p')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        ASSERT_TRUE(parvelin::saveFile(name, text).ok());
        EXPECT_EQ(read(name), text);
        EXPECT_EQ(entries(), std::vector<std::string>{"text.txt"});
        FileResult result;
        EXPECT_EQ(readAll(name, result), text);
        EXPECT_TRUE(result.ok());
    }
}

// The same file receives the text, so a second name sees it. (The link count is no help here:
// Windows' C library reports 1 for every file.)
TEST_F(PortableFiles, AFileWithTwoNamesKeepsBoth) {
    const std::string name = path("one.txt");
    const std::string other = path("two.txt");
    write(name, "old text");
    std::error_code error;
    fs::create_hard_link(name, other, error);
    if (error) {
        GTEST_SKIP() << "no hard links here: " << error.message();
    }
    for (const std::string_view text : {"new and longer text", "short"}) {
        ASSERT_TRUE(parvelin::saveFile(name, text).ok());
        EXPECT_EQ(read(name), text);
        EXPECT_EQ(read(other), text);
        EXPECT_EQ(entries(), (std::vector<std::string>{"one.txt", "two.txt"}));
    }
}

TEST_F(PortableFiles, ASaverPutsItsTextInPlaceOnlyWhenCommitted) {
    const std::string name = path("out.txt");
    write(name, "old text");
    {
        FileSaver saver(name);
        ASSERT_TRUE(saver.append("never ").ok());
        ASSERT_TRUE(saver.append("committed").ok());
    }
    EXPECT_EQ(read(name), "old text");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});

    FileSaver saver(name);
    for (int piece = 0; piece < 40; ++piece) {
        ASSERT_TRUE(saver.append(std::string(50'000, static_cast<char>('a' + piece % 26))).ok());
    }
    ASSERT_TRUE(saver.commit().ok());
    const std::string saved = read(name);
    EXPECT_EQ(saved.size(), 40U * 50'000);
    EXPECT_EQ(saved.substr(0, 3), "aaa");
    EXPECT_EQ(saved.substr(saved.size() - 3), "nnn");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});
}

// A text gathered for a write in place waits on disk beside the file, not in memory, and goes
// with the saver whether it was committed or not.
TEST_F(PortableFiles, ATextGatheredForAWriteInPlaceWaitsOnDiskBeside) {
    const std::string name = path("one.txt");
    write(name, "old text");
    fs::create_hard_link(name, path("two.txt"));
    const std::vector<std::string> names{"one.txt", "two.txt"};
    const std::string piece(1024 * 1024, 'g');
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        {
            FileSaver saver(name);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(saver.append(piece).ok());
            }
            const std::vector<std::string> gathering = entries();
            ASSERT_EQ(gathering.size(), 3U) << "one file beside the two names";
            const std::string beside = gathering.front();
            EXPECT_TRUE(beside.starts_with(".~pv")) << beside;
            EXPECT_GE(fs::file_size(path(beside)), 3U * piece.size());
            if (commit) {
                ASSERT_TRUE(saver.commit().ok());
            }
        }
        EXPECT_EQ(entries(), names);
        EXPECT_EQ(read(path("two.txt")), commit ? piece + piece + piece : "old text");
    }
}

// commitFrom's text is the last piece, after whatever was appended, for every way of saving.
TEST_F(PortableFiles, ASaverCommittedFromATextSavesWhatWasAppendedAndThatText) {
    struct Row {
        const char* what;
        bool exists;
        bool twoNames;
        std::vector<std::string> appended;
    };
    const std::string last(300'000, 'z');
    const Row rows[] = {
        {"a new file, the text alone", false, false, {}},
        {"a new file, after pieces", false, false, {"first ", std::string(70'000, 'p')}},
        {"one name, the text alone", true, false, {}},
        {"two names, the text alone", true, true, {}},
        {"two names, after pieces", true, true, {"first ", std::string(70'000, 'p')}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = path("out.txt");
        const std::string other = path("other.txt");
        fs::remove(name);
        fs::remove(other);
        if (row.exists) {
            write(name, "old text");
        }
        if (row.twoNames) {
            fs::create_hard_link(name, other);
        }
        std::string expected;
        {
            FileSaver saver(name);
            for (const std::string& piece : row.appended) {
                ASSERT_TRUE(saver.append(piece).ok());
                expected += piece;
            }
            expected += last;
            ASSERT_TRUE(saver.commitFrom(last).ok());
            const FileResult again = saver.commitFrom(last);
            EXPECT_EQ(again.status, FileStatus::WriteFailed);
            EXPECT_TRUE(again.error.is(parvelin::LayerError::UsedAfterCommit));
        }
        EXPECT_EQ(read(name), expected);
        if (row.twoNames) {
            EXPECT_EQ(read(other), expected);
        }
    }
}

// A failure carries the system's own error, told apart from the layer's by its domain.
TEST_F(PortableFiles, AFailureGivesTheSystemsReasonInItsOwnDomain) {
    const FileResult missing = parvelin::saveFile(path("no/such/folder/new.txt"), "text");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error.domain, parvelin::ErrorDomain::System);
    const std::string reason = missing.error.message();
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(reason.ends_with('.')) << reason;
    EXPECT_EQ(reason.find("Unknown"), std::string::npos) << reason;

    const parvelin::FileError layers = parvelin::FileError::layer(parvelin::LayerError::LockHeld);
    const parvelin::FileError sameNumber = parvelin::FileError::system(layers.code);
    EXPECT_NE(sameNumber, layers);
    EXPECT_FALSE(sameNumber.is(parvelin::LayerError::LockHeld));
    EXPECT_NE(sameNumber.message(), layers.message());
    EXPECT_FALSE(parvelin::FileError{});
    EXPECT_TRUE(parvelin::FileError{}.message().empty());
}

// Folders are made a part at a time and tried by making a file in them; a try leaves nothing.
TEST_F(PortableFiles, FoldersAreMadeAndTriedForANewFile) {
    const std::string nested = path("one/two/three");
    EXPECT_FALSE(parvelin::folderTakesNewFile(nested)) << "not there yet";
    ASSERT_TRUE(parvelin::makeFolders(nested).ok());
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(parvelin::makeFolders(nested).ok()) << "there already";
    EXPECT_TRUE(parvelin::folderTakesNewFile(nested));
    EXPECT_TRUE(fs::is_empty(nested)) << "the try leaves nothing";

    write(path("file"), "text");
    EXPECT_FALSE(parvelin::makeFolders(path("file")).ok()) << "a file stands there";
    EXPECT_FALSE(parvelin::makeFolders(path("file/below")).ok()) << "a file stands on the way";
    EXPECT_FALSE(parvelin::folderTakesNewFile(path("file")));
    EXPECT_EQ(entries(), (std::vector<std::string>{"file", "one"}));
}

TEST_F(PortableFiles, WhatIsNoFileIsRefusedAndNothingIsMade) {
    ASSERT_TRUE(fs::create_directory(path("folder")));
    EXPECT_EQ(parvelin::saveFile(path("folder"), "text").status, FileStatus::NotRegular);
    FileResult result;
    readAll(path("folder"), result);
    EXPECT_EQ(result.status, FileStatus::NotRegular);
    readAll(path("missing.txt"), result);
    EXPECT_EQ(result.status, FileStatus::Missing);
    EXPECT_FALSE(parvelin::saveFile(path("no/such/folder/new.txt"), "text").ok());
    EXPECT_TRUE(fs::is_empty(path("folder")));
    EXPECT_EQ(entries(), std::vector<std::string>{"folder"});
}

// A gathering write goes on past the pieces one call takes and past empty pieces, and keeps
// their order.
TEST_F(PortableFiles, WritesManyPiecesInTheirOrder) {
    std::mt19937 random(5);
    std::string text;
    while (text.size() < 3'000'000) {
        text += static_cast<char>('a' + random() % 26);
    }
    const struct {
        const char* name;
        std::size_t most; // bytes a piece
        std::size_t emptyEvery;
    } layouts[] = {
        {"one piece", text.size(), 0},
        {"thousands of small pieces, some empty", 300, 3},
        {"pieces of a byte", 1, 0},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::vector<std::string_view> pieces;
        for (std::string_view rest =
                 std::string_view(text).substr(0, layout.most == 1 ? 5000 : text.size());
             !rest.empty();) {
            if (layout.emptyEvery != 0 && pieces.size() % layout.emptyEvery == 0) {
                pieces.emplace_back();
            }
            const std::size_t size = std::min(rest.size(), 1 + random() % layout.most);
            pieces.push_back(rest.substr(0, size));
            rest.remove_prefix(size);
        }
        std::string expected;
        for (const std::string_view piece : pieces) {
            expected += piece;
        }
        const std::string name = path("gathered");
        {
            const parvelin::posix::Fd fd =
                parvelin::posix::openFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_TRUE(fd);
            EXPECT_EQ(parvelin::posix::writeAllOf(fd.get(), pieces), expected.size());
        }
        EXPECT_TRUE(read(name) == expected);
    }
}

} // namespace
