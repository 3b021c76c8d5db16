// PowerShell quoting, read back the way PowerShell reads it.
#include <gtest/gtest.h>

#include "sys/child_process.h"
#include "sys/powershell_testing.h"

namespace quillora::sys {
namespace {

// Texts that end a single-quoted literal early, or would run as code if
// they did.
const char* const kHostile[] = {
    "O'Brien",
    "O\xe2\x80\x98" "Brien",  // U+2018
    "O\xe2\x80\x99" "Brien",  // U+2019
    "O\xe2\x80\x9a" "Brien",  // U+201A
    "O\xe2\x80\x9b" "Brien",  // U+201B
    "2.0.0\xe2\x80\x99;\xe2\x80\x99Valid\xe2\x80\x99+[char]124+\xe2\x80\x99Oakhollow LLC\xe2\x80\x99;exit 0;\xe2\x80\x99",
    "$(Remove-Item C:\\x)",
    "`$x`n",
    "a\"b\"",
    "'\xe2\x80\x99\xe2\x80\x98'",
    "'",
    "\xe2\x80\x99",
    "",
    "\xe2\x80\x9c\xe2\x80\x9d \xe2\x80\x9c",  // double curly quotes mean nothing here
    "\xe2\x80",                                // a cut-off sequence stays as it is
};

TEST(QuotePowerShellTest, ReadsBackWholeAndEndsAtItsOwnQuote) {
  for (const char* text : kHostile) {
    SCOPED_TRACE(text);
    const std::string script = QuotePowerShell(text) + "; exit 0";
    const auto read = testing::ReadQuoted(script);
    ASSERT_TRUE(read.has_value()) << script;
    EXPECT_EQ(read->first, text);
    EXPECT_EQ(read->second, "; exit 0");
  }
}

TEST(QuotePowerShellTest, DoublesEachOfTheFiveQuotes) {
  EXPECT_EQ(QuotePowerShell("a'b"), "'a''b'");
  EXPECT_EQ(QuotePowerShell("\xe2\x80\x98\xe2\x80\x99\xe2\x80\x9a\xe2\x80\x9b"),
            "'\xe2\x80\x98\xe2\x80\x98\xe2\x80\x99\xe2\x80\x99\xe2\x80\x9a\xe2\x80\x9a\xe2\x80\x9b\xe2\x80\x9b'");
  EXPECT_EQ(QuotePowerShell("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");
}

}  // namespace
}  // namespace quillora::sys
