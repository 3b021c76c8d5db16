#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/strings.h"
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

// A strict reader of JSON text that builds the value without throwing.
// Inside strings, invalid UTF-8 and unpaired surrogate escapes read as
// U+FFFD. Nesting is followed with a stack on the heap, so a deep document
// costs memory in proportion to its size and never the caller's stack.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : in_(text) {}

  Result<Json> Parse() {
    if (in_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a byte order mark, as some editors write
    Json root;
    std::vector<Json*> open;  // the containers being filled, innermost last
    Json* slot = &root;       // where the next value goes
    for (;;) {
      SkipSpace();
      const int c = Peek();
      if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        pos_++;
        *slot = c == '{' ? Json::object() : Json::array();
        SkipSpace();
        if (Peek() != close) {
          open.push_back(slot);
          if ((slot = NextSlot(slot)) == nullptr) return error_;
          continue;
        }
        pos_++;
      } else if (!ReadScalar(slot)) {
        return error_;
      }
      // The value is complete: go on in the innermost open container, or
      // close it and look again one level up.
      for (;;) {
        SkipSpace();
        if (open.empty()) {
          if (pos_ == in_.size()) return root;
          Fail("unexpected text after the value");
          return error_;
        }
        Json* container = open.back();
        const bool object = container->is_object();
        const int d = Peek();
        if (d == -1) {
          Fail("unexpected end of text");
          return error_;
        }
        if (d == ',') {
          pos_++;
          if ((slot = NextSlot(container)) == nullptr) return error_;
          break;
        }
        if (d != (object ? '}' : ']')) {
          Fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
          return error_;
        }
        pos_++;
        open.pop_back();
      }
    }
  }

 private:
  int Peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }

  void SkipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      pos_++;
    }
  }

  // Records the fault with its line and column (counted in bytes); false.
  bool Fail(const char* what) {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < pos_ && i < in_.size(); i++) {
      if (in_[i] == '\n') {
        line++;
        line_start = i + 1;
      }
    }
    error_ = Status::Error("invalid JSON: " + std::string(what) + " at line " + std::to_string(line) + ", column " +
                           std::to_string(pos_ - line_start + 1));
    return false;
  }

  // The place of the next element of an array, or of the member whose name
  // comes next in an object (a repeated name reuses its place, so the last
  // value wins); nullptr after a fault.
  Json* NextSlot(Json* container) {
    if (container->is_array()) {
      container->push_back(nullptr);
      return &container->back();
    }
    SkipSpace();
    if (Peek() != '"') {
      Fail("expected a member name");
      return nullptr;
    }
    std::string name;
    if (!ReadString(&name)) return nullptr;
    SkipSpace();
    if (Peek() != ':') {
      Fail("expected ':' after a member name");
      return nullptr;
    }
    pos_++;
    return &(*container)[name];
  }

  bool ReadScalar(Json* out) {
    switch (Peek()) {
      case '"': {
        std::string s;
        if (!ReadString(&s)) return false;
        *out = std::move(s);
        return true;
      }
      case 't': return ReadLiteral("true", true, out);
      case 'f': return ReadLiteral("false", false, out);
      case 'n': return ReadLiteral("null", nullptr, out);
      case -1: return Fail("unexpected end of text");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return ReadNumber(out);
        return Fail("unexpected character");
    }
  }

  bool ReadLiteral(std::string_view word, Json value, Json* out) {
    if (in_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    pos_ += word.size();
    *out = std::move(value);
    return true;
  }

  size_t SkipDigits() {
    const size_t start = pos_;
    while (Peek() >= '0' && Peek() <= '9') pos_++;
    return pos_ - start;
  }

  // Integers keep their exact value when it fits 64 bits; every other
  // number is a double. A magnitude beyond the range of a double reads as
  // an infinity of its sign (so the reader accepts the text, and a member
  // that expects an integer refuses it), one below it as zero.
  bool ReadNumber(Json* out) {
    const size_t start = pos_;
    const bool negative = Peek() == '-';
    if (negative) pos_++;
    if (Peek() == '0') {
      pos_++;
    } else if (SkipDigits() == 0) {
      return Fail("invalid number");
    }
    const size_t int_end = pos_;
    bool integral = true;
    if (Peek() == '.') {
      pos_++;
      integral = false;
      if (SkipDigits() == 0) return Fail("invalid number");
    }
    const size_t mantissa_end = pos_;
    if (Peek() == 'e' || Peek() == 'E') {
      pos_++;
      integral = false;
      if (Peek() == '+' || Peek() == '-') pos_++;
      if (SkipDigits() == 0) return Fail("invalid number");
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + pos_;
    if (integral) {
      if (negative) {
        int64_t v;
        if (std::from_chars(first, last, v).ec == std::errc()) return *out = v, true;
      } else {
        uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc()) return *out = v, true;
      }
    }
    double d;
    const std::errc ec = std::from_chars(first, last, d).ec;
    if (ec == std::errc::result_out_of_range) {
      d = Overflows(start + (negative ? 1 : 0), int_end, mantissa_end) ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) d = -d;
    } else if (ec != std::errc()) {
      return Fail("invalid number");
    }
    *out = d;
    return true;
  }

  // Whether a number out of a double's range is too large (rather than too
  // small): the power of ten of its first nonzero digit is positive. The
  // digits run from `digits` to `int_end`, then after the point to
  // `mantissa_end`, then the exponent follows up to pos_.
  bool Overflows(size_t digits, size_t int_end, size_t mantissa_end) const {
    int64_t exponent = 0;
    if (mantissa_end < pos_) {
      size_t i = mantissa_end + 1;
      const bool minus = in_[i] == '-';
      if (in_[i] == '+' || in_[i] == '-') i++;
      for (; i < pos_; i++) exponent = std::min<int64_t>(exponent * 10 + (in_[i] - '0'), int64_t{1} << 40);
      if (minus) exponent = -exponent;
    }
    int64_t power = static_cast<int64_t>(int_end - digits) - 1;  // of the first integer digit
    for (size_t i = digits; i < mantissa_end; i++) {
      if (in_[i] == '.') continue;
      if (in_[i] != '0') return power + exponent > 0;
      power--;
    }
    return false;  // no nonzero digit: the value is zero
  }

  bool ReadHex4(size_t at, unsigned* v) const {
    if (at + 4 > in_.size()) return false;
    unsigned r = 0;
    for (size_t k = at; k < at + 4; k++) {
      const char c = in_[k];
      r <<= 4;
      if (c >= '0' && c <= '9') r |= c - '0';
      else if (c >= 'a' && c <= 'f') r |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') r |= c - 'A' + 10;
      else return false;
    }
    *v = r;
    return true;
  }

  // At the opening quote; appends the decoded text to *out.
  bool ReadString(std::string* out) {
    pos_++;
    for (;;) {
      const size_t run = pos_;
      while (pos_ < in_.size()) {
        const unsigned char c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        pos_++;
      }
      out->append(in_.substr(run, pos_ - run));
      const int c = Peek();
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c == -1) return Fail("unterminated string");
      if (c < 0x20) return Fail("control character in a string");
      if (c == '\\') {
        if (!ReadEscape(out)) return false;
        continue;
      }
      const size_t n = ValidUtf8Length(in_, pos_);
      out->append(n == 0 ? kReplacement : in_.substr(pos_, n));
      pos_ += n == 0 ? 1 : n;
    }
  }

  // At a backslash inside a string.
  bool ReadEscape(std::string* out) {
    if (pos_ + 1 >= in_.size()) return Fail("unterminated string");
    const char e = in_[pos_ + 1];
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const size_t k = kFrom.find(e); k != std::string_view::npos) {
      out->push_back(kTo[k]);
      pos_ += 2;
      return true;
    }
    unsigned v;
    if (e != 'u' || !ReadHex4(pos_ + 2, &v)) return Fail("invalid escape in a string");
    pos_ += 6;
    unsigned low;
    if (v >= 0xD800 && v <= 0xDBFF && in_.substr(pos_, 2) == "\\u" && ReadHex4(pos_ + 2, &low) && low >= 0xDC00 &&
        low <= 0xDFFF) {
      v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      pos_ += 6;
    } else if (v >= 0xD800 && v <= 0xDFFF) {
      v = 0xFFFD;
    }
    AppendUtf8(out, v);
    return true;
  }

  const std::string_view in_;
  size_t pos_ = 0;
  Status error_;
};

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

Result<Json> ParseJson(std::string_view text) { return JsonReader(text).Parse(); }

namespace {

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
    if (folded == nullptr && EqualFoldASCII(it.key(), name)) folded = &it.value();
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
