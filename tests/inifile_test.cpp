// SPDX-License-Identifier: GPL-3.0-or-later
#include "inifile.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvelin {
namespace {

using namespace std::string_view_literals;

constexpr std::int32_t kDefault = -7; // stored by no case, so a read that falls back shows it

// One lookup in one file text. A row that expects kDefault says that the key is not found or that
// its value is no valid integer.
struct ReadCase {
    std::string_view name;
    // A view with an explicit length: the row with a NUL needs its sv suffix, since a plain
    // literal would end at the NUL and the value would read as 1.
    std::string_view file;
    std::string_view section;
    std::string_view key;
    std::int32_t expected;
};

// A lookup takes the first section whose name matches without regard to case, then the first such
// key in it. It does not go on to a later section of the same name: with Left in the first [W] and
// Top in the second, Top gives the default. The value must be a decimal integer as a whole, so
// 12abc gives the default and not 12.
TEST(IniFileRead, IntegersWithTheirDefaults) {
    // The limits themselves must be read exactly. A value one step beyond either gives the
    // default; it is neither clamped to the limit nor wrapped round.
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // Blanks around a value go before its quotes do, and blanks inside the quotes stay. So a bare
    // 42 with tabs around it reads as 42, but a quoted one with a blank before the digits is no
    // integer. A line such as [X without its bracket opens no section, which is why the Top=9
    // after it still belongs to [W].
    const ReadCase cases[] = {
        {"plain", "[W]\r\nHeight=500\r\n", "W", "Height", 500},
        {"empty file", "", "W", "Height", kDefault},
        {"missing section", "[X]\r\nHeight=500\r\n", "W", "Height", kDefault},
        {"missing key", "[W]\r\nWidth=500\r\n", "W", "Height", kDefault},
        {"key of another section", "[X]\r\nHeight=1\r\n[W]\r\nWidth=2\r\n", "W", "Height",
         kDefault},
        {"names ignore case", "[windowPROPERTIES]\r\nhEIGHT=5\r\n", "WindowProperties", "Height",
         5},
        {"blanks around line, key and value", " \t[W] \t\r\n \tHeight \t= \t42 \t\r\n", "W",
         "Height", 42},
        {"blanks inside the header", "[ W\t]\r\nHeight=3\r\n", "W", "Height", 3},
        {"text after the header", "[W] ; note\r\nHeight=3\r\n", "W", "Height", 3},
        {"blank lines", "\r\n\r\n[W]\r\n\r\n \t\r\nHeight=8\r\n\r\n", "W", "Height", 8},
        {"double quotes", "[W]\r\nHeight=\"42\"\r\n", "W", "Height", 42},
        {"single quotes", "[W]\r\nHeight='-42'\r\n", "W", "Height", -42},
        {"quotes that do not match", "[W]\r\nHeight=\"42'\r\n", "W", "Height", kDefault},
        {"one quote", "[W]\r\nHeight=\"42\r\n", "W", "Height", kDefault},
        {"blanks inside quotes", "[W]\r\nHeight=\" 42\"\r\n", "W", "Height", kDefault},
        {"letters", "[W]\r\nWidth=abc\r\n", "W", "Width", kDefault},
        {"trailing letters", "[W]\r\nWidth=12abc\r\n", "W", "Width", kDefault},
        {"hexadecimal", "[W]\r\nWidth=0x10\r\n", "W", "Width", kDefault},
        {"two numbers", "[W]\r\nWidth=1 2\r\n", "W", "Width", kDefault},
        {"empty value", "[W]\r\nWidth=\r\n", "W", "Width", kDefault},
        {"another equals sign", "[W]\r\nWidth=1=2\r\n", "W", "Width", kDefault},
        {"negative", "[W]\r\nLeft=-1920\r\n", "W", "Left", -1920},
        {"leading zeros", "[W]\r\nLeft=007\r\n", "W", "Left", 7},
        {"plus sign", "[W]\r\nLeft=+5\r\n", "W", "Left", 5},
        {"plus and minus", "[W]\r\nLeft=+-5\r\n", "W", "Left", kDefault},
        {"two minus signs", "[W]\r\nLeft=--5\r\n", "W", "Left", kDefault},
        {"sign alone", "[W]\r\nLeft=-\r\n", "W", "Left", kDefault},
        {"smallest", "[W]\r\nLeft=-2147483648\r\n", "W", "Left", kMin},
        {"largest", "[W]\r\nLeft=2147483647\r\n", "W", "Left", kMax},
        {"one above the largest", "[W]\r\nLeft=2147483648\r\n", "W", "Left", kDefault},
        {"one below the smallest", "[W]\r\nLeft=-2147483649\r\n", "W", "Left", kDefault},
        {"huge", "[W]\r\nLeft=99999999999999999999999\r\n", "W", "Left", kDefault},
        {"NUL after the number", "[W]\r\nLeft=1\0\r\n"sv, "W", "Left", kDefault},
        {"byte-order mark", "\xEF\xBB\xBF[W]\r\nTop=4\r\n", "W", "Top", 4},
        {"LF only", "[W]\nTop=1\nLeft=2\n", "W", "Left", 2},
        {"CR only", "[W]\rTop=1\rLeft=2\r", "W", "Left", 2},
        {"mixed line ends", "[W]\rTop=1\r\nWidth=3\nLeft=2", "W", "Left", 2},
        {"commented-out key", "[W]\r\n;Top=1\r\n", "W", "Top", kDefault},
        {"comment before the key", "[W]\r\n;Top=1\r\nTop=2\r\n", "W", "Top", 2},
        {"line without equals sign", "[W]\r\nTop\r\nTop=6\r\n", "W", "Top", 6},
        {"duplicate key", "[W]\r\nTop=1\r\nTop=2\r\n", "W", "Top", 1},
        {"duplicate section", "[W]\r\nTop=1\r\n[w]\r\nTop=2\r\n", "W", "Top", 1},
        {"key only in a later duplicate section", "[W]\r\nLeft=1\r\n[W]\r\nTop=2\r\n", "W", "Top",
         kDefault},
        {"header without closing bracket", "[W]\r\n[X\r\nTop=9\r\n", "W", "Top", 9},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The default is passed on each read and is not part of the parsed file, so a value that
        // cannot be read shows up as -7 and not as an error.
        EXPECT_EQ(IniFile::parse(c.file).readInteger(c.section, c.key, kDefault), c.expected);
    }
}

// Quotes are removed only as a matching pair around the whole trimmed value, and only once. The
// blank after the closing quote of a is trimmed first, or the pair would not enclose the value;
// the two blanks between the words stay.
TEST(IniFileRead, StringsLoseOnlyOneEnclosingPairOfQuotes) {
    const auto file = IniFile::parse("[W]\r\n"
                                     "a = \"two  words\" \r\n"
                                     "b='\"inner\"'\r\n"
                                     "c=\"\r\n"
                                     "d=\"\"\r\n"
                                     "e=x=y\r\n"
                                     "f=\r\n");
    EXPECT_EQ(file.readString("W", "a"), "two  words");
    // The single quotes are the outer pair; the double quotes inside them are now part of the
    // value and are not removed in turn.
    EXPECT_EQ(file.readString("W", "b"), "\"inner\"");
    // A lone quote is both the first and the last character of its value, but one character makes
    // no pair, so it stays.
    EXPECT_EQ(file.readString("W", "c"), "\"");
    EXPECT_EQ(file.readString("W", "d"), "");
    // The first equals sign splits the line; later ones belong to the value.
    EXPECT_EQ(file.readString("W", "e"), "x=y");
    EXPECT_EQ(file.readString("W", "f"), "");
    // A key that is absent gives nullopt, whereas f above, present without a value, gives an empty
    // string. Callers can tell the two apart.
    EXPECT_EQ(file.readString("W", "g"), std::nullopt);
}

// The arguments of one writeInteger call.
struct Write {
    std::string_view section;
    std::string_view key;
    std::int32_t value;
};

// A file's text, the writes made to it, and the exact bytes that must come out, line ends and
// blank lines included.
struct RewriteCase {
    std::string_view name;
    std::string_view input;
    // Applied in this order, which matters for new keys and for repeated writes to one key. An
    // empty list is allowed: the text is still tidied when serialized.
    std::vector<Write> writes;
    std::string_view expected;
};

// A write changes the first matching key where it stands, or adds the key at the end of the first
// matching section, or adds the section at the end of the file. Serializing then ends every line
// with CR LF, trims its outer blanks and puts one blank line between sections. Before the first
// section a blank line appears only if one stood there.
TEST(IniFileRewrite, ExactBytesAfterWrites) {
    // What the window writes when it closes.
    const std::vector<Write> kGeometry = {{"WindowProperties", "Height", 340},
                                          {"WindowProperties", "Width", 480},
                                          {"WindowProperties", "Top", 10},
                                          {"WindowProperties", "Left", 10}};
    // Names match without regard to case, but the spelling met first is kept: writing w/TOP = -2
    // after W/Top = 1 leaves one line, Top=-2, under [W]. With duplicate sections, a key that only
    // the second one holds is added to the first, and the second stays as it was.
    const RewriteCase cases[] = {
        {"created from nothing", "", kGeometry,
         "[WindowProperties]\r\nHeight=340\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n"},
        {"values replaced in place, LF turned into CR LF",
         "[WindowProperties]\nLeft=1\nTop=2\nWidth=3\nHeight=4\n", kGeometry,
         "[WindowProperties]\r\nLeft=10\r\nTop=10\r\nWidth=480\r\nHeight=340\r\n"},
        {"CR-only input", "[WindowProperties]\rHeight=1\rWidth=2\rTop=3\rLeft=4\r", kGeometry,
         "[WindowProperties]\r\nHeight=340\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n"},
        {"missing keys added after the last key", "[WindowProperties]\r\nHeight=500\r\n", kGeometry,
         "[WindowProperties]\r\nHeight=340\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n"},
        {"spelling of section and key kept", "[windowproperties]\r\nHEIGHT=1\r\n", kGeometry,
         "[windowproperties]\r\nHEIGHT=340\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n"},
        {"header with blanks and a note kept as it stood", "  [ WindowProperties ] ;x  \r\n",
         kGeometry, "[ WindowProperties ] ;x\r\nHeight=340\r\nWidth=480\r\nTop=10\r\nLeft=10\r\n"},
        {"other sections kept around the written one, one blank line between",
         "[First]\r\na=1\r\n\r\n\r\n\r\n[WindowProperties]\r\nTop=5\r\n[Last]\r\nb = 'x y'\r\n",
         kGeometry,
         "[First]\r\na=1\r\n\r\n[WindowProperties]\r\nTop=10\r\nHeight=340\r\nWidth=480\r\n"
         "Left=10\r\n\r\n[Last]\r\nb = 'x y'\r\n"},
        {"missing section added at the end", "[Other]\r\nx=1\r\n", kGeometry,
         "[Other]\r\nx=1\r\n\r\n[WindowProperties]\r\nHeight=340\r\nWidth=480\r\nTop=10\r\n"
         "Left=10\r\n"},
        {"byte-order mark kept at the start",
         "\xEF\xBB\xBF[WindowProperties]\r\nTop=1\r\n",
         {{"WindowProperties", "Top", 2}},
         "\xEF\xBB\xBF[WindowProperties]\r\nTop=2\r\n"},
        {"byte-order mark of an otherwise empty file",
         "\xEF\xBB\xBF",
         {{"W", "Top", 2}},
         "\xEF\xBB\xBF[W]\r\nTop=2\r\n"},
        {"lines before the first section kept, comments or not",
         "Top=99\r\n; about this file\r\nnot ini\r\n  ;second\r\n[W]\r\n",
         {{"W", "Top", 1}},
         "Top=99\r\n; about this file\r\nnot ini\r\n;second\r\n[W]\r\nTop=1\r\n"},
        {"a first line that begins as a byte-order mark stays a line, not a mark",
         "\n\xEF\xBB\xBFtext\r\n",
         {{"W", "Top", 1}},
         "\r\n\xEF\xBB\xBFtext\r\n[W]\r\nTop=1\r\n"},
        {"leading comment alone",
         "; only this",
         {{"W", "Top", 1}},
         "; only this\r\n[W]\r\nTop=1\r\n"},
        {"comments and user lines keep their place",
         "[W]\r\n; size\r\nHeight=1\r\nuser line\r\n; position\r\nTop=2\r\n",
         {{"W", "Top", 3}, {"W", "Height", 4}},
         "[W]\r\n; size\r\nHeight=4\r\nuser line\r\n; position\r\nTop=3\r\n"},
        {"new key after a trailing comment",
         "[W]\r\nTop=1\r\n; end\r\n",
         {{"W", "Left", 2}},
         "[W]\r\nTop=1\r\n; end\r\nLeft=2\r\n"},
        {"new key after trailing user lines",
         "[W]\r\nTop=1\r\nfree text\r\n[X]\r\n",
         {{"W", "Left", 2}},
         "[W]\r\nTop=1\r\nfree text\r\nLeft=2\r\n\r\n[X]\r\n"},
        {"new key after the user lines of a section without keys",
         "[W]\r\nfree text\r\n",
         {{"W", "Left", 2}},
         "[W]\r\nfree text\r\nLeft=2\r\n"},
        {"duplicates: the first is written, the later kept",
         "[W]\r\nTop=1\r\nTop=2\r\n[w]\r\nTop=3\r\nLeft=4\r\n",
         {{"W", "Top", 5}, {"W", "Left", 6}},
         "[W]\r\nTop=5\r\nTop=2\r\nLeft=6\r\n\r\n[w]\r\nTop=3\r\nLeft=4\r\n"},
        {"the last write of a key wins",
         "",
         {{"W", "Top", 1}, {"w", "TOP", -2}},
         "[W]\r\nTop=-2\r\n"},
        {"extremes written in plain decimal",
         "",
         {{"W", "Min", std::numeric_limits<std::int32_t>::min()},
          {"W", "Max", std::numeric_limits<std::int32_t>::max()},
          {"W", "Zero", 0}},
         "[W]\r\nMin=-2147483648\r\nMax=2147483647\r\nZero=0\r\n"},
        {"quoted value replaced without its quotes",
         "[W]\r\nTop=\"1\"\r\n",
         {{"W", "Top", 2}},
         "[W]\r\nTop=2\r\n"},
        {"no writes still tidies the file",
         "junk\r\n; c\r\n\r\n[A]\r\n  x  =  1  \r\n\r\n\r\n[B]\r\n\r\n",
         {},
         "junk\r\n; c\r\n\r\n[A]\r\nx  =  1\r\n\r\n[B]\r\n"},
        {"a blank line before the first section stays there, one for many, others go",
         "; about\n\n; this file\r\n\r\n \t\r\n[W]\r\nTop=1\r\n",
         {{"W", "Top", 2}},
         "; about\r\n; this file\r\n\r\n[W]\r\nTop=2\r\n"},
        {"no blank line before the first section where none stood",
         "; about\r\n[W]\r\n\r\n[X]\r\n",
         {{"W", "Top", 2}},
         "; about\r\n[W]\r\nTop=2\r\n\r\n[X]\r\n"},
        {"NUL bytes kept, a line of them as a user line",
         "[W]\r\nk=a\0b\r\n\0\r\n"sv,
         {{"W", "Top", 1}},
         "[W]\r\nk=a\0b\r\n\0\r\nTop=1\r\n"sv},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Not const, because the writes below change the parsed file in place; the bytes are only
        // made once they are all done.
        auto file = IniFile::parse(c.input);
        for (const Write& w : c.writes) {
            file.writeInteger(w.section, w.key, w.value);
        }
        const std::string bytes = file.serialize();
        // Compares lengths as well as bytes, so text after a NUL counts too.
        EXPECT_EQ(bytes, c.expected);
        // What is written must read back the same and come out unchanged from another rewrite.
        const auto again = IniFile::parse(bytes);
        for (const Write& w : c.writes) {
            // Compared with what the file object reads and not with w.value, because a later write
            // may have replaced it: in the row that writes 1 and then -2 to the same key, both
            // reads must give -2.
            EXPECT_EQ(again.readInteger(w.section, w.key, kDefault),
                      file.readInteger(w.section, w.key, kDefault));
        }
        // The tidying must settle in one pass. If it did not, a file would change each time it was
        // read and written, even with no new values.
        EXPECT_EQ(again.serialize(), bytes);
    }
}

// Only the lines the program writes change: every other line stays as the user spelt it,
// blanks inside it included, whichever section it stands in.
TEST(IniFileRewrite, LinesTheProgramDoesNotWriteKeepTheirSpelling) {
    // Covers the spellings that a rewrite could disturb: blanks around equals signs, a tab before
    // a quoted value, a duplicate key in other case, a line without an equals sign, and a key with
    // no value.
    auto file = IniFile::parse("[Fonts]\r\n"
                               "  size = 12  \r\n"
                               "name =\t'Mono'\r\n"
                               "[WindowProperties]\r\n"
                               "Height = 300\r\n"
                               "Top =  5\r\n"
                               "height = 301\r\n"
                               "note without equals\r\n"
                               "Left\t=\t\r\n");
    // Reading a value must not respell its line: both lines of [Fonts] are read here and still
    // come out below with their inner blanks and quotes.
    EXPECT_EQ(file.readInteger("Fonts", "size", kDefault), 12);
    EXPECT_EQ(file.readString("Fonts", "name"), "Mono");
    file.writeInteger("WindowProperties", "Height", 340);
    file.writeInteger("WindowProperties", "Width", 480);
    // Left exists with an empty value, so it is filled in where it stands. Width is in no line, so
    // it is added after Left although it was written before it.
    file.writeInteger("WindowProperties", "Left", -10);
    // Only the outer blanks of the size line are gone. The written Height line loses the blanks
    // around its equals sign, but the second height line, a duplicate that no write reaches, keeps
    // them and its 301.
    EXPECT_EQ(file.serialize(), "[Fonts]\r\n"
                                "size = 12\r\n"
                                "name =\t'Mono'\r\n"
                                "\r\n"
                                "[WindowProperties]\r\n"
                                "Height=340\r\n"
                                "Top =  5\r\n"
                                "height = 301\r\n"
                                "note without equals\r\n"
                                "Left=-10\r\n"
                                "Width=480\r\n");
    // The untouched Top line, still with its extra blanks, must read as 5, next to a line that was
    // written and one of another section.
    const auto again = IniFile::parse(file.serialize());
    EXPECT_EQ(again.readInteger("WindowProperties", "Top", kDefault), 5);
    EXPECT_EQ(again.readInteger("WindowProperties", "Left", kDefault), -10);
    EXPECT_EQ(again.readInteger("Fonts", "size", kDefault), 12);
}

TEST(IniFileRewrite, ParseSerializeParseKeepsEveryValue) {
    // Mixes a byte-order mark, a leading comment and all three line ends, since the first rewrite
    // changes the line ends and must not move a value to another key or section. Top ends with a
    // lone CR, so Left must still start a line of its own.
    const std::string_view file = "\xEF\xBB\xBF; settings\n"
                                  "[WindowProperties]\n"
                                  "Height = '500'\n"
                                  "Width=abc\n"
                                  "Top=-3\r"
                                  "  Left = \" 7\"\r\n"
                                  "[Other]\n"
                                  "Top=11\n"
                                  "Top=12\n";
    // The keys include a value that is no integer, a duplicate and one that is absent, so that the
    // fallbacks must survive the round trip as well as the values.
    const struct {
        std::string_view section;
        std::string_view key;
    } keys[] = {{"WindowProperties", "Height"},
                {"WindowProperties", "Width"},
                {"WindowProperties", "Top"},
                {"WindowProperties", "Left"},
                {"Other", "Top"},
                {"Other", "Missing"}};
    const auto before = IniFile::parse(file);
    const auto after = IniFile::parse(before.serialize());
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        // The text is compared as well as the integer: Width=abc and a lost Width would both read
        // as kDefault, and only the string shows the difference.
        EXPECT_EQ(after.readString(k.section, k.key), before.readString(k.section, k.key));
        EXPECT_EQ(after.readInteger(k.section, k.key, kDefault),
                  before.readInteger(k.section, k.key, kDefault));
    }
    // Comparing before with after would also pass if both parses misread the file in the same way,
    // so two values are checked against what the text says.
    EXPECT_EQ(before.readInteger("WindowProperties", "Height", kDefault), 500);
    EXPECT_EQ(before.readString("WindowProperties", "Left"), " 7");
}

// Parsing has no failure result, so whatever bytes come in must give a file that can be written.
// The output may differ from such input, but a second parse and serialize must leave it unchanged.
TEST(IniFileParse, AnyBytesGiveAFileThatRewritesStably) {
    std::string everyByte;
    // Three rounds give 768 bytes, so that every value but the first and last also occurs with the
    // whole range before and after it, and 255 is followed by 0 where rounds meet.
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) {
            everyByte += static_cast<char>(b);
        }
    }
    // A fixed generator so that a failure repeats; lines are short and full of INI punctuation
    // so that headers, keys and comments turn up among the garbage.
    std::string garbage;
    std::uint32_t state = 12345;
    // The sv suffix keeps the NUL and the four bytes after it; a plain literal would end there and
    // leave them out. Two of the 17 characters end a line, so a line break comes about every eight
    // or nine characters.
    constexpr std::string_view kAlphabet = "[]=;'\" \t\r\nab\0\xEF\xBB\xBF\xFF"sv;
    for (int i = 0; i < 200000; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on every
        // platform.
        state = state * 1664525U + 1013904223U;
        // The upper half of the state is used because the low bits of such a generator repeat
        // quickly: the lowest one merely alternates.
        garbage += kAlphabet[(state >> 16) % kAlphabet.size()];
    }
    for (const std::string& bytes : {everyByte, garbage}) {
        const std::string once = IniFile::parse(bytes).serialize();
        EXPECT_EQ(IniFile::parse(once).serialize(), once);
    }
}

// Puts 10 MiB on one line twice, as a line before the first section and as a value, to show that
// no fixed line length cuts either short.
TEST(IniFileParse, LongLinesAreKeptWhole) {
    const std::string longText(10 * 1024 * 1024, 'x');
    auto file = IniFile::parse(longText + "\r\n[W]\r\nk=" + longText + "\r\n");
    // Adds a line after the long value, so the section must be put together again with the long
    // line in its middle.
    file.writeInteger("W", "Top", 1);
    // Compared without printing: megabytes of it would bury the report.
    EXPECT_TRUE(file.serialize() == longText + "\r\n[W]\r\nk=" + longText + "\r\nTop=1\r\n");
    EXPECT_EQ(file.readString("W", "k"), longText);
}

} // namespace
} // namespace parvelin
