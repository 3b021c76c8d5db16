#include "base/json_text.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace quillora {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t ValidUtf8Length(std::string_view s, size_t i) {
  const Rune r = DecodeRune(s.substr(i));
  return r.valid ? r.width : 0;
}

void AppendUnicodeEscape(std::string* out, unsigned v) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xF]);
}

void Write(std::string* out, const Json& v, int indent, int depth);

void NewLine(std::string* out, int indent, int depth) {
  if (indent == 0) return;
  out->push_back('\n');
  out->append(static_cast<size_t>(indent * depth), ' ');
}

void WriteNumber(std::string* out, const Json& v) {
  // Integers are the only numbers the system writes; nlohmann prints the
  // shortest round-trip form for the rest.
  out->append(v.dump());
}

void Write(std::string* out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out->append("{}");
        return;
      }
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        NewLine(out, indent, depth + 1);
        AppendJsonString(out, it.key());
        out->append(indent ? ": " : ":");
        Write(out, it.value(), indent, depth + 1);
      }
      NewLine(out, indent, depth);
      out->push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out->append("[]");
        return;
      }
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        NewLine(out, indent, depth + 1);
        Write(out, e, indent, depth + 1);
      }
      NewLine(out, indent, depth);
      out->push_back(']');
      return;
    }
    case Json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out->append("null");
      return;
    default:
      WriteNumber(out, v);
      return;
  }
}

// Rewrites text so that nlohmann's strict parser accepts it with the
// replacements described in the header: invalid UTF-8 anywhere becomes
// U+FFFD, and inside strings a \u escape of a lone surrogate becomes \ufffd.
std::string Sanitize(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  size_t i = 0;
  const auto hex4 = [&](size_t at, unsigned* v) {
    if (at + 4 > in.size()) return false;
    unsigned r = 0;
    for (size_t k = at; k < at + 4; k++) {
      const char c = in[k];
      r <<= 4;
      if (c >= '0' && c <= '9') r |= c - '0';
      else if (c >= 'a' && c <= 'f') r |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') r |= c - 'A' + 10;
      else return false;
    }
    *v = r;
    return true;
  };
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      const size_t n = ValidUtf8Length(in, i);
      if (n == 0) {
        out.append(kReplacement);
        i += 1;
      } else {
        out.append(in.substr(i, n));
        i += n;
      }
      continue;
    }
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back('"');
      i++;
      continue;
    }
    if (c != '\\' || i + 1 >= in.size()) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    if (in[i + 1] != 'u') {
      out.append(in.substr(i, 2));
      i += 2;
      continue;
    }
    unsigned v;
    if (!hex4(i + 2, &v)) {  // malformed: leave it for the parser to refuse
      out.append(in.substr(i, 2));
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      unsigned low;
      if (i + 12 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' && hex4(i + 8, &low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
        out.append(in.substr(i, 12));
        i += 12;
        continue;
      }
      out.append("\\ufffd");
      i += 6;
      continue;
    }
    if (v >= 0xDC00 && v <= 0xDFFF) {
      out.append("\\ufffd");
      i += 6;
      continue;
    }
    out.append(in.substr(i, 6));
    i += 6;
  }
  return out;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = ValidUtf8Length(s, i);
      if (n == 0) {
        out->append("\\ufffd");
        i++;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
      } else {
        out->append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
      default:
        if (c < 0x20) AppendUnicodeEscape(out, c);
        else out->push_back(static_cast<char>(c));
    }
    i++;
  }
  out->push_back('"');
}

std::string JsonCompact(const Json& value) {
  std::string out;
  Write(&out, value, 0, 0);
  return out;
}

std::string JsonIndented(const Json& value) {
  std::string out;
  Write(&out, value, 2, 0);
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(Sanitize(text), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse again with exceptions to get the position of the fault.
    try {
      Json unused = Json::parse(Sanitize(text));
      (void)unused;
    } catch (const Json::parse_error& e) {
      return Status::Error(std::string("invalid JSON: ") + e.what());
    }
    return Status::Error("invalid JSON");
  }
  return j;
}

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Status WrongType(std::string_view name, const char* want) {
  return Status::Error("json: member \"" + std::string(name) + "\" is not " + want);
}

// The member to read, or nullptr when it is absent or null.
const Json* Present(const Json& obj, std::string_view name) {
  const Json* m = FindMember(obj, name);
  return m == nullptr || m->is_null() ? nullptr : m;
}

}  // namespace

const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (folded == nullptr && EqualFoldAscii(it.key(), name)) folded = &it.value();
  }
  return folded;
}

Status ReadMember(const Json& obj, std::string_view name, bool* out) {
  const Json* m = Present(obj, name);
  if (m == nullptr) return Status::OK();
  if (!m->is_boolean()) return WrongType(name, "a boolean");
  *out = m->get<bool>();
  return Status::OK();
}

Status ReadMember(const Json& obj, std::string_view name, int64_t* out) {
  const Json* m = Present(obj, name);
  if (m == nullptr) return Status::OK();
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    *out = m->get<int64_t>();
    return Status::OK();
  }
  if (m->is_number_unsigned() && m->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(m->get<uint64_t>());
    return Status::OK();
  }
  return WrongType(name, "an integer");
}

Status ReadMember(const Json& obj, std::string_view name, std::string* out) {
  const Json* m = Present(obj, name);
  if (m == nullptr) return Status::OK();
  if (!m->is_string()) return WrongType(name, "a string");
  *out = m->get<std::string>();
  return Status::OK();
}

Status ReadMember(const Json& obj, std::string_view name, Time* out) {
  const Json* m = Present(obj, name);
  if (m == nullptr) return Status::OK();
  if (!m->is_string()) return WrongType(name, "a time");
  Result<Time> t = Time::ParseRFC3339(m->get_ref<const std::string&>());
  if (!t.ok()) return t.status();
  *out = *t;
  return Status::OK();
}

}  // namespace quillora
