#include "app/command_line.h"

#include <gtest/gtest.h>

namespace quillora::app {
namespace {

using Outcome = ParsedCommandLine::Outcome;

TEST(CommandLine, Flags) {
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
    bool background, no_tray;
    std::string data;
  } cases[] = {
      {{}, Outcome::kRun, false, false, ""},
      {{"-background"}, Outcome::kRun, true, false, ""},
      {{"--background", "--no-tray"}, Outcome::kRun, true, true, ""},
      {{"-no-tray=false"}, Outcome::kRun, false, false, ""},
      {{"--no-tray=true", "-background=0"}, Outcome::kRun, false, true, ""},
      {{"-data", "C:\\x y"}, Outcome::kRun, false, false, "C:\\x y"},
      {{"--data=/tmp/q", "-background"}, Outcome::kRun, true, false, "/tmp/q"},
      {{"--data="}, Outcome::kRun, false, false, ""},
      {{"-background", "stray", "-unknown"}, Outcome::kRun, true, false, ""},  // stops at a non-flag
      {{"--", "-unknown"}, Outcome::kRun, false, false, ""},
      {{"-help"}, Outcome::kHelp, false, false, ""},
      {{"--h"}, Outcome::kHelp, false, false, ""},
      {{"-unknown"}, Outcome::kError, false, false, ""},
      {{"-background=maybe"}, Outcome::kError, false, false, ""},
      {{"-data"}, Outcome::kError, false, false, ""},
      {{"---data=x"}, Outcome::kError, false, false, ""},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine r = ParseCommandLine(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.outcome, c.outcome) << label;
    if (c.outcome == Outcome::kError) {
      EXPECT_FALSE(r.error.empty()) << label;
      continue;
    }
    EXPECT_EQ(r.options.background, c.background) << label;
    EXPECT_EQ(r.options.no_tray, c.no_tray) << label;
    EXPECT_EQ(r.options.data, c.data) << label;
  }
}

TEST(CommandLine, UsageNamesEveryFlagWithItsHelp) {
  const std::string u = Usage();
  EXPECT_NE(u.find("-background\n    \tstart in the tray without opening the page (Start with Windows)"), std::string::npos);
  EXPECT_NE(u.find("-no-tray\n    \trun without the tray icon (tests)"), std::string::npos);
  EXPECT_NE(u.find("-data string\n    \tdata folder (default %APPDATA%\\QuilloraPC)"), std::string::npos);
}

}  // namespace
}  // namespace quillora::app
