// SPDX-License-Identifier: GPL-3.0-or-later
// The converter's reasons on Windows: the system's words for the failure that stopped an output
// file, never a C library's text for a number that is no errno.
#include "output.h"
#include "rownames.h"
#include "safefile.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

enum class Fault { MissingFolder, ReadOnlyFile, HeldWithoutSharing };

struct OutputFault {
    const char* what;
    Fault fault;
    DWORD error; // what Windows says went wrong
};

void PrintTo(const OutputFault& row, std::ostream* os) {
    *os << row.what;
}

const OutputFault kFaults[] = {
    {"a missing folder", Fault::MissingFolder, ERROR_PATH_NOT_FOUND},
    {"a read-only file", Fault::ReadOnlyFile, ERROR_ACCESS_DENIED},
    {"a file held without sharing", Fault::HeldWithoutSharing, ERROR_SHARING_VIOLATION},
};

class OutputReasons : public ::testing::TestWithParam<OutputFault> {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("parvelin-reasons-" + std::to_string(std::random_device{}()));
        ASSERT_TRUE(fs::create_directories(folder_));
    }
    void TearDown() override {
        if (held_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(held_);
        }
        for (const auto& entry : fs::directory_iterator(folder_)) {
            ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path folder_;
    HANDLE held_ = INVALID_HANDLE_VALUE;
};

TEST_P(OutputReasons, SayWhatWindowsSays) {
    const OutputFault& row = GetParam();
    fs::path target = folder_ / "out.txt";
    if (row.fault == Fault::MissingFolder) {
        target = folder_ / "no" / "such" / "out.txt";
    } else {
        std::FILE* file = std::fopen(target.string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        if (row.fault == Fault::ReadOnlyFile) {
            ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
        } else {
            held_ = ::CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(held_, INVALID_HANDLE_VALUE);
        }
    }
    const std::u8string name = target.u8string();
    const auto output = parvelin::makeFileOutput(std::string(name.begin(), name.end()));
    output->append("converted");
    EXPECT_FALSE(output->commit());

    const std::string said = parvelin::FileError::system(static_cast<int>(row.error)).message();
    EXPECT_EQ(output->failure(), said);
    EXPECT_NE(said, "Windows error " + std::to_string(row.error)) << "the system has words for it";
    EXPECT_NE(said, std::strerror(static_cast<int>(row.error)));
    EXPECT_NE(said.back(), '.');
}

INSTANTIATE_TEST_SUITE_P(Faults, OutputReasons, ::testing::ValuesIn(kFaults), NameByWhat{});

// A full disk cannot be made under wine without mounting one; its code has the system's words
// too, where the C library's text for 112 was "Unknown error".
TEST(OutputReasonTexts, AFullDiskHasTheSystemsWords) {
    const std::string said = parvelin::FileError::system(ERROR_DISK_FULL).message();
    EXPECT_NE(said, "Windows error 112");
    EXPECT_NE(said, std::strerror(ERROR_DISK_FULL));
}

} // namespace
