#include "app/command_line.h"

#include <string_view>

namespace quillora::app {
namespace {

struct Flag {
  const char* name;
  bool is_bool;
  const char* help;
};

constexpr Flag kFlags[] = {
    {"background", true, "start in the tray without opening the page (Start with Windows)"},
    {"data", false, "data folder (default %APPDATA%\\QuilloraPC)"},
    {"no-tray", true, "run without the tray icon (tests)"},
};

const Flag* FindFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// The values a boolean flag accepts, as in common command-line parsers.
bool ParseBool(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return *out = false, true;
  }
  return false;
}

void Assign(Options* o, const Flag& f, bool b, const std::string& text) {
  const std::string_view name = f.name;
  if (name == "background") o->background = b;
  if (name == "no-tray") o->no_tray = b;
  if (name == "data") o->data = text;
}

ParsedCommandLine Error(std::string message) {
  ParsedCommandLine r;
  r.outcome = ParsedCommandLine::Outcome::kError;
  r.error = std::move(message);
  return r;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine r;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "help" || name == "h") {
      r.outcome = ParsedCommandLine::Outcome::kHelp;
      return r;
    }
    const Flag* flag = FindFlag(name);
    if (flag == nullptr) return Error("flag provided but not defined: -" + name);
    if (flag->is_bool) {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return Error("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      Assign(&r.options, *flag, b, "");
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + name);
      value = args[++i];
    }
    Assign(&r.options, *flag, false, value);
  }
  return r;
}

std::string Usage() {
  std::string out = "Usage of quillora:\n";
  for (const Flag& f : kFlags) {
    out += "  -";
    out += f.name;
    if (!f.is_bool) out += " string";
    out += "\n    \t";
    out += f.help;
    out += "\n";
  }
  return out;
}

}  // namespace quillora::app
