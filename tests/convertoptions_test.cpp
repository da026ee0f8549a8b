// SPDX-License-Identifier: GPL-3.0-or-later
// The converter's command line, read as GNU tools read theirs; on Windows through mingw's
// getopt_long, which must read it the same.

#include "options.h"
#include "rownames.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using parvelin::Cipher;
using parvelin::ConvertOptions;
using parvelin::parseConvertOptions;
using parvelin::UsageError;

// What a command line should be read as. The defaults stand for options not given, so a row names
// only the fields it sets, yet the test compares the rest as well: {.help = true} also demands
// that cipher, output and input are empty, even after -e -d a b.
struct Read {
    std::optional<Cipher> cipher = std::nullopt;
    std::optional<std::string> output = std::nullopt;
    std::optional<std::string> input = std::nullopt;
    bool help = false;
    bool version = false;
};

// The args hold no program name in front. They are views of string literals, which outlive the
// tests; a view of a temporary string would dangle.
struct Form {
    const char* what;
    std::vector<std::string_view> args;
    Read read;
};

// -do- is read as -d, then -o with the rest of the word, -, as its value. The one-letter forms
// --e, --d, --o and --v work while a single long option begins with that letter; a new option
// sharing it would make them ambiguous.
const Form kForms[] = {
    {"short options apart",
     {"-e", "-o", "out", "in"},
     {.cipher = Cipher::Encrypt, .output = "out", .input = "in"}},
    {"short options bundled, value apart",
     {"-eo", "out", "in"},
     {.cipher = Cipher::Encrypt, .output = "out", .input = "in"}},
    {"short options bundled, value joined", {"-do-"}, {.cipher = Cipher::Decrypt, .output = "-"}},
    {"value joined to -o", {"-oout", "-d"}, {.cipher = Cipher::Decrypt, .output = "out"}},
    {"long options",
     {"--decrypt", "--output", "out", "in"},
     {.cipher = Cipher::Decrypt, .output = "out", .input = "in"}},
    {"long value after =",
     {"--encrypt", "--output=out"},
     {.cipher = Cipher::Encrypt, .output = "out"}},
    {"abbreviated long options",
     {"--enc", "--out=o", "--e"},
     {.cipher = Cipher::Encrypt, .output = "o"}},
    {"one letter long", {"--d", "--o", "out"}, {.cipher = Cipher::Decrypt, .output = "out"}},
    {"options after the file",
     {"in", "-e", "-o", "out"},
     {.cipher = Cipher::Encrypt, .output = "out", .input = "in"}},
    {"- is standard input", {"-e", "-"}, {.cipher = Cipher::Encrypt, .input = "-"}},
    {"after -- a dash is a file", {"-e", "--", "-x"}, {.cipher = Cipher::Encrypt, .input = "-x"}},
    {"the same cipher twice", {"-e", "--encrypt", "-ee"}, {.cipher = Cipher::Encrypt}},
    {"-o takes the next word whatever it is",
     {"-d", "-o", "--help"},
     {.cipher = Cipher::Decrypt, .output = "--help"}},
    {"help alone", {"--help"}, {.help = true}},
    {"help abbreviated", {"--he"}, {.help = true}},
    {"help wins over a later unknown option", {"--help", "--frobnicate", "-x"}, {.help = true}},
    {"help wins over a later missing value", {"-e", "--help", "-o"}, {.help = true}},
    {"help wins over rules read at the end", {"-e", "-d", "a", "b", "--help"}, {.help = true}},
    {"help without a cipher", {"in", "--help"}, {.help = true}},
    {"the first of help and version wins", {"--version", "--help"}, {.version = true}},
    {"version abbreviated", {"--v"}, {.version = true}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Form.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Form& form, std::ostream* out) {
    *out << form.what;
}

class ConvertOptionForms : public ::testing::TestWithParam<Form> {};

TEST_P(ConvertOptionForms, ReadAsGnuToolsReadThem) {
    const Form& form = GetParam();
    const ConvertOptions read = parseConvertOptions(form.args);
    // Expectations rather than assertions, so one run shows each field that differs. The optionals
    // tell a missing name from an empty one.
    EXPECT_EQ(read.cipher, form.read.cipher);
    EXPECT_EQ(read.output, form.read.output);
    EXPECT_EQ(read.input, form.read.input);
    EXPECT_EQ(read.help, form.read.help);
    EXPECT_EQ(read.version, form.read.version);
}

INSTANTIATE_TEST_SUITE_P(Forms, ConvertOptionForms, ::testing::ValuesIn(kForms), NameByWhat());

struct Refusal {
    const char* what;
    std::vector<std::string_view> args;
    // Compared whole, so a change of wording in the parser must be made here too.
    std::string_view reason;
};

// Of an unknown option and --help, the first one read wins: here --frobnicate comes first and is
// refused, while kForms has the reverse order give help. Rules about the whole line, such as two
// inputs or a missing cipher, wait for the end, since a later --help overrides them in kForms.
const Refusal kRefusals[] = {
    {"nothing", {}, "say --encrypt or --decrypt"},
    {"a file only", {"in"}, "say --encrypt or --decrypt"},
    {"both ciphers", {"-ed"}, "--encrypt and --decrypt exclude each other"},
    {"both ciphers abbreviated", {"--enc", "--dec"}, "--encrypt and --decrypt exclude each other"},
    {"unknown long option", {"-e", "--frobnicate"}, "unknown option --frobnicate"},
    {"unknown short option in a bundle", {"--encrypt", "-ex"}, "unknown option -x"},
    {"unknown short option", {"-x", "-e"}, "unknown option -x"},
    {"a value for a flag", {"--encrypt=yes"}, "option --encrypt takes no value"},
    {"-o with no value", {"-e", "-o"}, "option -o needs a file name"},
    {"-o last in a bundle with no value", {"-eo"}, "option -o needs a file name"},
    {"--output with no value", {"-e", "--output"}, "option --output needs a file name"},
    {"an unknown option before help", {"--frobnicate", "--help"}, "unknown option --frobnicate"},
    {"two outputs", {"-e", "-o", "a", "-ob"}, "only one output file can be given"},
    {"two inputs", {"-e", "a", "b"}, "only one input file can be given"},
    {"an empty output", {"-e", "--output="}, "the output file name is empty"},
    {"an empty input", {"-e", ""}, "the input file name is empty"},
};

void PrintTo(const Refusal& row, std::ostream* out) {
    *out << row.what;
}

class ConvertOptionRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ConvertOptionRefusals, NameWhatIsWrong) {
    const Refusal& row = GetParam();
    // Caught by hand because the reason has to be read. An exception of another type is not caught
    // here and fails the test.
    try {
        parseConvertOptions(row.args);
        // Reached when the parser returns normally; without this an accepted line would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
        EXPECT_EQ(error.reason, row.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, ConvertOptionRefusals, ::testing::ValuesIn(kRefusals),
                         NameByWhat());

// getopt_long keeps its place between calls: each reading starts afresh.
TEST(ConvertOptions, AReadingAfterARefusalStartsAfresh) {
    // The refusal comes at x, in the middle of a bundle, which can leave the scan inside a word.
    // The next reading must still begin at -d and take out as the value of -o.
    EXPECT_THROW(parseConvertOptions({"-ex"}), UsageError);
    EXPECT_EQ(parseConvertOptions({"-do", "out"}).output, "out");
    EXPECT_EQ(parseConvertOptions({"-e", "in"}).input, "in");
}

} // namespace
