/*
 * Keeps a list of scans in memory, writes it to disk as JSON, reads it back and renders it as CSV.
 * A change to the list yields a numbered snapshot; Save hands that snapshot's entries to a gate
 * shared by the log and its snapshots, and whichever caller gets the write lock first writes the
 * newest entries handed in. Loading is lenient and converts one element at a time. For CSV, the
 * cells of an entry go through a formula guard, which uses the number parser to leave plain
 * numbers alone, and then through quoting.
 */
#include "server/scan_log.h"

#include <charconv>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/json_text.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "sys/sys.h"

namespace quillora::server {

// Serializes the writes of one log's file and holds the newest snapshot
// handed to Save, so that one write serves every save that waited for it.
struct LogSnapshot::FileGate {
  explicit FileGate(sys::Files& f) : files(f) {}
  sys::Files& files;
  std::mutex writing;  // held across a write
  std::mutex mu;       // guards the members below
  uint64_t written = 0;  // the newest snapshot written or attempted
  uint64_t newest = 0;   // the newest snapshot handed to Save
  std::shared_ptr<const std::vector<LogEntry>> pending;  // its entries, until written
};

const std::vector<LogEntry>& LogSnapshot::entries() const {
  static const std::vector<LogEntry> kNone;
  // entries_ is null in a default snapshot and in one from a log without a file, so a shared empty
  // list stands in; being static, it outlives the returned reference.
  return entries_ ? *entries_ : kNone;
}

void LogSnapshot::Save() const {
  if (path_.empty() || gate_ == nullptr) return;
  FileGate& g = *gate_;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // Callers may arrive out of order, as the owner's lock is released by now. If 7 is handed in
    // before 6, then 6 leaves pending alone and the file doesn't go back to the older state.
    if (seq_ > g.newest) {
      g.newest = seq_;
      g.pending = entries_;
    }
  }
  // mu is free again while a call waits here, so others can hand in newer snapshots during a
  // write. If 2, 3 and 4 gather behind the write of 1, the first to get through writes 4 and the
  // other two return at the check below.
  std::lock_guard<std::mutex> writing(g.writing);
  std::shared_ptr<const std::vector<LogEntry>> entries;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.newest <= g.written) return;  // written while this call waited
    // Advanced before the write, so mu need not be held during it. newest above written implies
    // that pending is set, so entries isn't null below.
    g.written = g.newest;
    entries = std::move(g.pending);
  }
  // Errors are dropped: the previous file stays and the next change
  // rewrites the whole log.
  (void)sys::WriteFileAtomic(g.files, path_, EncodeLog(*entries));
}

ScanLog::ScanLog() : ScanLog(sys::SystemFiles()) {}
// The snapshots share the gate, so one can still be saved after its log is destroyed.
ScanLog::ScanLog(sys::Files& files) : gate_(std::make_shared<LogSnapshot::FileGate>(files)) {}
ScanLog::~ScanLog() = default;

void ScanLog::SetPath(const std::string& path) {
  path_ = path;
  entries_ = path.empty() ? std::vector<LogEntry>() : LoadLog(path);
}

LogSnapshot ScanLog::Add(LogEntry entry) {
  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxLogEntries) {
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(kMaxLogEntries));
  }
  return Snapshot();
}

LogSnapshot ScanLog::Clear() {
  entries_.clear();
  return Snapshot();
}

std::vector<LogEntry> ScanLog::Newest(size_t n) const {
  // With 1000 entries and n = 50 the copy starts at index 950; the test keeps the unsigned
  // subtraction from wrapping when n is larger.
  const size_t from = entries_.size() > n ? entries_.size() - n : 0;
  return std::vector<LogEntry>(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end());
}

LogSnapshot ScanLog::Snapshot() {
  LogSnapshot s;
  s.path_ = path_;
  // Counting starts at 1 because a gate begins with newest at 0, and Save would take a snapshot
  // numbered 0 as already written.
  s.seq_ = ++seq_;
  s.gate_ = gate_;
  if (!path_.empty()) s.entries_ = std::make_shared<const std::vector<LogEntry>>(entries_);
  return s;
}

// ---- Format name ------------------------------------------------------------

namespace {

bool IsLoggableChar(const Rune& r) {
  const char32_t c = r.code;
  return r.valid && c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x2028 && c != 0x2029;
}

}  // namespace

bool IsLoggableFormat(std::string_view format) {
  if (format.size() > kMaxFormatBytes) return false;
  for (size_t i = 0; i < format.size();) {
    const Rune r = DecodeRune(format.substr(i));
    if (!IsLoggableChar(r)) return false;
    i += r.width;
  }
  return true;
}

std::string LoggableFormat(std::string_view format) {
  std::string out;
  for (size_t i = 0; i < format.size();) {
    const Rune r = DecodeRune(format.substr(i));
    const std::string_view bytes = format.substr(i, r.width);
    i += r.width;
    if (!IsLoggableChar(r)) continue;
    // Stops at the first character that doesn't fit rather than trying shorter ones after it: with
    // 63 bytes kept, a two-byte character ends the name at 63.
    if (out.size() + bytes.size() > kMaxFormatBytes) break;
    out.append(bytes);
  }
  return out;
}

// ---- JSON -------------------------------------------------------------------

namespace {

LogEntry EntryFromJson(const Json& obj) {
  LogEntry e;
  if (!obj.is_object()) return e;
  // A member of the wrong type leaves only its own field empty.
  (void)ReadMember(obj, "at", &e.at);
  (void)ReadMember(obj, "code", &e.code);
  (void)ReadMember(obj, "typed", &e.typed);
  (void)ReadMember(obj, "format", &e.format);
  if (!IsLoggableFormat(e.format)) e.format = LoggableFormat(e.format);
  (void)ReadMember(obj, "phone", &e.phone);
  (void)ReadMember(obj, "window", &e.window);
  (void)ReadMember(obj, "status", &e.status);
  (void)ReadMember(obj, "error", &e.error);
  return e;
}

}  // namespace

std::vector<LogEntry> LoadLog(const std::string& path) {
  Result<std::string> text = sys::ReadFile(path);
  if (!text.ok()) return {};
  return ParseLog(*text);
}

std::vector<LogEntry> ParseLog(std::string_view text) {
  Result<Json> doc = ParseJson(text);
  if (!doc.ok() || !doc->is_array()) return {};
  const Json& list = *doc;
  const size_t skip = list.size() > kMaxLogEntries ? list.size() - kMaxLogEntries : 0;
  std::vector<LogEntry> entries;
  entries.reserve(list.size() - skip);
  for (size_t i = skip; i < list.size(); i++) entries.push_back(EntryFromJson(list[i]));
  return entries;
}

Json LogEntryToJson(const LogEntry& e) {
  Json j = Json::object();
  j["at"] = e.at.RFC3339();
  j["code"] = e.code;
  j["typed"] = e.typed;
  if (!e.format.empty()) j["format"] = e.format;
  j["phone"] = e.phone;
  if (!e.window.empty()) j["window"] = e.window;
  j["status"] = e.status;
  if (!e.error.empty()) j["error"] = e.error;
  return j;
}

Json LogToJson(const std::vector<LogEntry>& entries) {
  if (entries.empty()) return Json();
  Json list = Json::array();
  for (const LogEntry& e : entries) list.push_back(LogEntryToJson(e));
  return list;
}

std::string EncodeLog(const std::vector<LogEntry>& entries) { return JsonCompact(LogToJson(entries)); }

// ---- Numbers ------------------------------------------------------------------

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexLetter(char c) { return Lower(c) >= 'a' && Lower(c) <= 'f'; }

// "inf" and "infinity" take a sign, "nan" does not.
bool IsSpecialFloat(std::string_view s) {
  if (EqualFoldASCII(s, "nan")) return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return EqualFoldASCII(s, "inf") || EqualFoldASCII(s, "infinity");
}

// Underscores may only separate digits, or follow a 0x prefix.
bool UnderscoresOK(std::string_view s) {
  enum { kStart, kDigit, kUnderscore, kOther } saw = kStart;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets 0x_1p0 through. _1, 1_ and 1__0 fail, as does 1_.5.
    saw = kDigit;
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (IsDigit(s[i]) || (hex && IsHexLetter(s[i]))) {
      saw = kDigit;
      continue;
    }
    if (s[i] == '_') {
      if (saw != kDigit) return false;
      saw = kUnderscore;
      continue;
    }
    if (saw == kUnderscore) return false;
    saw = kOther;
  }
  return saw != kUnderscore;
}

// A number taken apart: mantissa digits (with their point, no underscores
// or sign) and the exponent. The exponent's magnitude stops growing at
// 10000, far past the range of a double, so a long run of exponent digits
// cannot overflow.
struct FloatParts {
  bool hex = false;
  std::string mantissa;
  int64_t int_digits = 0;     // mantissa digits before the point
  int64_t first_nonzero = -1; // index among the digits; -1 when all are zero
  int64_t exponent = 0;       // decimal, or binary for hex
};

// Matches the whole text or returns false, in which case p may be partly filled. Underscores are
// skipped during the scan and their placement is checked at the end, so text without them avoids
// that second pass.
bool SplitFloat(std::string_view s, FloatParts* p) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  // At least one character must follow the x; a bare 0x is read as the decimal 0 and then fails on
  // the leftover x.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    p->hex = true;
    i += 2;
  }
  bool underscores = false, saw_dot = false;
  int64_t digits = 0;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      p->mantissa.push_back('.');
      continue;
    }
    if (!IsDigit(c) && !(p->hex && IsHexLetter(c))) break;
    // For 0.0025 the digits are 0, 0, 0, 2, 5: first_nonzero is 3 and int_digits is 1, from which
    // InFloat64Range derives the magnitude.
    if (c != '0' && p->first_nonzero < 0) p->first_nonzero = digits;
    digits++;
    if (!saw_dot) p->int_digits++;
    p->mantissa.push_back(c);
  }
  if (digits == 0) return false;
  if (i < s.size() && Lower(s[i]) == (p->hex ? 'p' : 'e')) {
    i++;
    int64_t sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') sign = -1;
      i++;
    }
    if (i >= s.size() || !IsDigit(s[i])) return false;
    int64_t e = 0;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Further digits are still consumed, so that the end-of-text check passes: 123456789 stops
      // at 12345.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    p->exponent = sign * e;
  } else if (p->hex) {
    return false;  // hexadecimal needs its p exponent
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoresOK(s);
}

// Whether the value rounds to a finite float64 (zero included).
bool InFloat64Range(const FloatParts& p) {
  if (p.first_nonzero < 0) return true;
  // Rebuilt without sign, underscores and 0x, since from_chars takes neither a leading plus sign
  // nor, in hex mode, a prefix.
  std::string text = p.mantissa;
  if (text.front() == '.') text.insert(text.begin(), '0');
  if (text.back() == '.') text.pop_back();
  text += p.hex ? 'p' : 'e';
  text += std::to_string(p.exponent);
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value,
                                 p.hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: too small rounds to zero (a number), too
  // large does not. The magnitude's order tells which.
  const int64_t order = (p.int_digits - p.first_nonzero) * (p.hex ? 4 : 1) + p.exponent;
  return order <= 0;
}

}  // namespace

bool IsFloat64Text(std::string_view text) {
  if (IsSpecialFloat(text)) return true;
  FloatParts parts;
  return SplitFloat(text, &parts) && InFloat64Range(parts);
}

std::string CsvSafe(std::string_view text) {
  static constexpr std::string_view kFormulaStarts = "=+-@\t\r";
  // The empty test comes first because text[0] is read next. -12.5 and +3 stay as they are, while
  // -A1 becomes '-A1 and =1+1 becomes '=1+1.
  if (text.empty() || kFormulaStarts.find(text[0]) == std::string_view::npos || IsFloat64Text(text)) {
    return std::string(text);
  }
  std::string out = "'";
  out.append(text);
  return out;
}

// ---- CSV ----------------------------------------------------------------------

namespace {

// The first code point of valid UTF-8 text; U+FFFD when it is not valid.
char32_t FirstCodePoint(std::string_view s) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // s must not be empty; FieldNeedsQuotes checks that before it calls.
  const unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t n;
  char32_t cp;
  // The second byte's range is narrowed for four lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0xFFFD;
  // The bytes E2 80 83 give 0x2, then 0x80, then 0x2003, which IsUnicodeSpace accepts, so a field
  // starting with them gets quoted.
  cp = (cp << 6) | (b(1) & 0x3F);
  for (size_t k = 2; k < n; k++) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0xFFFD;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  return cp;
}

// Unicode White_Space.
bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return IsUnicodeSpace(FirstCodePoint(field));
}

// The width covers the digits without the sign: -5 at width 4 gives -0005. Longer numbers are kept
// whole.
void AppendPadded(std::string* out, int64_t value, int width) {
  if (value < 0) {
    out->push_back('-');
    value = -value;
  }
  const std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out->append(width - digits.size(), '0');
  out->append(digits);
}

std::string LocalDate(const Time::Civil& c) {
  std::string out;
  AppendPadded(&out, c.year, 4);
  out.push_back('-');
  AppendPadded(&out, c.month, 2);
  out.push_back('-');
  AppendPadded(&out, c.day, 2);
  return out;
}

std::string LocalDateTime(const Time::Civil& c) {
  std::string out = LocalDate(c);
  out.push_back(' ');
  AppendPadded(&out, c.hour, 2);
  out.push_back(':');
  AppendPadded(&out, c.minute, 2);
  out.push_back(':');
  AppendPadded(&out, c.second, 2);
  return out;
}

enum class Cells { kAsTheyAre, kGuarded };

void AppendRecord(std::string* out, std::initializer_list<std::string_view> fields, Cells cells) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out->push_back(',');
    first = false;
    // The guard runs before quoting, so its apostrophe lands inside the quotes: =A1,B1 becomes
    // "'=A1,B1".
    AppendCsvField(out, cells == Cells::kGuarded ? CsvSafe(f) : std::string(f));
  }
  out->push_back('\n');
}

}  // namespace

void AppendCsvField(std::string* out, std::string_view field) {
  if (!FieldNeedsQuotes(field)) {
    out->append(field);
    return;
  }
  out->push_back('"');
  // Working by bytes is enough, as a quote byte can't occur inside a multi-byte UTF-8 character.
  // The field say "hi" becomes "say ""hi""".
  for (char c : field) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

CsvFile LogCsv(const std::vector<LogEntry>& entries, const Time& now) {
  return LogCsv(entries, now, [](const Time& t) { return sys::LocalTime(t); });
}

CsvFile LogCsv(const std::vector<LogEntry>& entries, const Time& now, const ToLocalTime& to_local) {
  CsvFile csv;
  csv.filename = "quillora-pc-log-" + LocalDate(to_local(now).ToCivil()) + ".csv";
  csv.disposition = "attachment; filename=\"" + csv.filename + "\"";
  std::string& out = csv.body;
  out = "\xEF\xBB\xBF";
  AppendRecord(&out, {"Time", "Code", "Typed", "Format", "Phone", "Window", "Status"}, Cells::kAsTheyAre);
  for (const LogEntry& e : entries) {
    // One view refers to a temporary date string, which lives until the call ends; that is long
    // enough, as AppendRecord copies the fields into out. The entry's error text is not exported.
    AppendRecord(&out, {LocalDateTime(to_local(e.at).ToCivil()), e.code, e.typed, e.format, e.phone, e.window, e.status},
                 Cells::kGuarded);
  }
  return csv;
}

}  // namespace quillora::server
