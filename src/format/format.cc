#include "format/format.h"

#include <utility>

#include "base/json_text.h"
#include "base/strings.h"

namespace quillora::format {

namespace {

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// C0 controls, DEL, and U+FFFD (which invalid bytes also read as).
bool IsDropped(char32_t c) { return c < 0x20 || c == 0x7F || c == kReplacementChar; }

bool IsKnownKind(std::string_view t) { return t == kText || t == kTab || t == kEnter; }

}  // namespace

Status Validate(std::string_view code, const std::vector<Step>& steps) {
  if (code.size() > kMaxCodeBytes) return Status::Error("code too long");
  if (!IsValidUtf8(code)) return Status::Error("code is not UTF-8");
  if (steps.size() > kMaxSteps) return Status::Error("too many steps");
  size_t text_bytes = 0;
  for (const Step& step : steps) {
    if (step.t == kText) {
      if (!IsValidUtf8(step.v)) return Status::Error("text is not UTF-8");
      text_bytes += step.v.size();
    } else if (!IsKnownKind(step.t)) {
      return Status::Error("unknown step " + step.t);
    }
  }
  if (text_bytes > kMaxTextBytes) return Status::Error("text too long");
  return Status::OK();
}

std::string StripControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Rune r = DecodeRune(text.substr(at));
    // A valid character's bytes are its own encoding: copy them as they are.
    if (r.valid && !IsDropped(r.code)) out.append(text.substr(at, r.width));
    at += r.width;
  }
  return out;
}

std::string Clean(std::string_view code) {
  return std::string(Trim(StripControl(code), IsWhiteSpace));
}

std::vector<Step> Plan(std::string_view code, const std::vector<Step>& steps) {
  std::vector<Step> plan;
  for (const Step& step : steps) {
    if (step.t == kText) {
      std::string text = StripControl(step.v);
      if (text.empty()) continue;
      if (!plan.empty() && plan.back().t == kText) {
        plan.back().v += text;
      } else {
        plan.push_back(Step{std::string(kText), std::move(text)});
      }
    } else if (step.t == kTab || step.t == kEnter) {
      plan.push_back(Step{step.t, ""});
    }
  }
  if (!plan.empty()) return plan;

  std::string cleaned = Clean(code);
  if (!cleaned.empty()) plan.push_back(Step{std::string(kText), std::move(cleaned)});
  return plan;
}

std::string Preview(const std::vector<Step>& steps) {
  static constexpr std::string_view kEnterMark = " \xE2\x8F\x8E";     // U+23CE
  static constexpr std::string_view kTabMark = " \xE2\x87\xA5 ";      // U+21E5
  std::string out;
  for (const Step& step : steps) {
    if (step.t == kText) {
      out += step.v;
    } else if (step.t == kEnter) {
      out += kEnterMark;
    } else if (step.t == kTab) {
      out += kTabMark;
    }
  }
  return std::string(Trim(out, IsWhiteSpace));
}

Json ToJson(const Step& step) {
  Json j = Json::object();
  j["t"] = step.t;
  if (!step.v.empty()) j["v"] = step.v;
  return j;
}

}  // namespace quillora::format
