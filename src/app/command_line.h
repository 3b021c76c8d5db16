// The program's command line: flags written with one or two dashes, boolean
// flags true when given without a value ("-background", "--no-tray=false"),
// text flags with "=value" or as the next argument ("-data D", "--data=D").
// Parsing stops at the first argument that is not a flag, or after "--";
// what follows is ignored.
#pragma once

#include <string>
#include <vector>

namespace quillora::app {

struct Options {
  bool background = false;  // start in the tray without opening the page
  bool no_tray = false;     // run without the tray icon
  std::string data;         // the data folder; empty: the default
};

struct ParsedCommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string error;  // for kError: what was wrong, one line
};

// `args` are the arguments after the program name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text, ending in a line break.
std::string Usage();

}  // namespace quillora::app
