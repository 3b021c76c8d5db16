// The scan log: one entry per scan that was typed, that the typer failed
// to type, or that arrived while typing was paused. It keeps the newest
// 1000 entries, oldest first, is saved whole to scanlog.json after every
// change and is read back at start. The settings page shows its newest
// entries and downloads it as CSV.
//
// File format: one compact JSON array of entries, oldest first, no line
// feed at the end; the literal null after the log was cleared. The file is
// written to "<path>.tmp" (owner read/write only) and renamed over the old
// one, so it always holds one complete snapshot.
//
// Thread safety: ScanLog is not thread-safe. Its owner calls every member
// under its own lock (the server lock). Each change returns a LogSnapshot
// to be saved after that lock is released; LogSnapshot::Save() may run on
// any thread. Saves of one log are serialized by a file lock of their own
// and numbered in the order the changes were made under the owner's lock.
// They are group-committed: a save writes the newest snapshot handed in so
// far, so the saves that wait behind one write are all served by the next,
// and the file never ends with an older state than the newest one saved.
// The free functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"

namespace quillora::sys {
class Files;
}

namespace quillora::server {

inline constexpr size_t kMaxLogEntries = 1000;

// One scan-log entry. Keys in the file and on the settings page, in this
// order: "at", "code", "typed", "format" (left out when empty), "phone",
// "window" (left out when empty), "status", "error" (left out when empty).
struct LogEntry {
  Time at;             // start of typing, UTC; an entry read back keeps its file's offset
  std::string code;    // the code after cleaning
  std::string typed;   // preview of the plan typed or attempted; empty when paused
  std::string format;  // barcode format name as the phone sent it
  std::string phone;   // the sending phone's stored name
  std::string window;  // foreground window title before typing
  std::string status;  // "typed", "paused" or "error"
  std::string error;   // the typer's error text when status is "error"
};

// The barcode format name that comes with a scan is only logged, and read
// back by people (the page, a spreadsheet): at most 64 bytes of text with
// no control characters (C0, DEL, C1) and no line or paragraph separator.
inline constexpr size_t kMaxFormatBytes = 64;
// Whether `format` may be logged as it is: valid UTF-8 within the bound.
bool IsLoggableFormat(std::string_view format);
// `format` made loggable: invalid bytes and the characters refused above
// dropped, then cut at a character boundary to at most 64 bytes.
std::string LoggableFormat(std::string_view format);

// A state of the log waiting to be written to its file.
class LogSnapshot {
 public:
  // A snapshot with no file: Save() does nothing.
  LogSnapshot() = default;

  // Returns once this snapshot, or a newer one of the same log, has been
  // written (or attempted): it writes the newest snapshot handed to Save so
  // far unless another call already did. Errors are dropped: the file then
  // keeps its previous content and the next change writes the whole log
  // again. Does nothing when the log has no file.
  void Save() const;

  const std::vector<LogEntry>& entries() const;

 private:
  friend class ScanLog;
  struct FileGate;
  std::string path_;
  std::shared_ptr<const std::vector<LogEntry>> entries_;
  uint64_t seq_ = 0;
  std::shared_ptr<FileGate> gate_;
};

class ScanLog {
 public:
  // Saves through the system's files, or through `files`, which must
  // outlive the log and its snapshots.
  ScanLog();
  explicit ScanLog(sys::Files& files);
  ~ScanLog();
  ScanLog(const ScanLog&) = delete;
  ScanLog& operator=(const ScanLog&) = delete;

  // Sets the log file and replaces the entries with LoadLog(path). An
  // empty path keeps the log in memory only. Nothing is written.
  void SetPath(const std::string& path);
  const std::string& path() const { return path_; }

  // Appends `entry`, dropping the oldest entries beyond 1000. The returned
  // snapshot holds the whole log; save it after releasing the owner's lock.
  LogSnapshot Add(LogEntry entry);

  // Empties the log; the saved file then holds null.
  LogSnapshot Clear();

  // All entries, oldest first.
  const std::vector<LogEntry>& Entries() const { return entries_; }
  // A copy of the newest `n` entries (all when there are fewer), oldest first.
  std::vector<LogEntry> Newest(size_t n) const;

 private:
  LogSnapshot Snapshot();

  std::string path_;
  std::vector<LogEntry> entries_;
  uint64_t seq_ = 0;
  std::shared_ptr<LogSnapshot::FileGate> gate_;
};

// The entries read from a log file, at most the newest 1000. A file that
// cannot be read, is not JSON or is JSON but not an array gives an empty
// list; the file is left as it is. Unknown keys are ignored; a member of
// the wrong type (or an "at" that is not RFC 3339 text) leaves that field
// empty and keeps the rest; an element that is not an object reads as an
// empty entry. A format that is not loggable (from an older version) reads
// as LoggableFormat of it.
std::vector<LogEntry> LoadLog(const std::string& path);
// The same for the file's text.
std::vector<LogEntry> ParseLog(std::string_view text);

// An entry as a JSON object with the keys listed at LogEntry.
Json LogEntryToJson(const LogEntry& entry);
// A list of entries as a JSON array; null when empty.
Json LogToJson(const std::vector<LogEntry>& entries);
// The file content for `entries`: compact JSON, "null" when empty.
std::string EncodeLog(const std::vector<LogEntry>& entries);

// ---- CSV export -------------------------------------------------------------

inline constexpr std::string_view kCsvContentType = "text/csv; charset=utf-8";

struct CsvFile {
  std::string filename;     // "quillora-pc-log-YYYY-MM-DD.csv", the local date of `now`
  std::string disposition;  // the Content-Disposition value naming `filename`
  std::string body;         // byte order mark, header record, one record per entry
};

// Converts an instant to local time: the system's current zone by default.
using ToLocalTime = std::function<Time(const Time&)>;

// The CSV download of `entries` (oldest first) at the server clock's `now`.
// Records: Time (local, "YYYY-MM-DD hh:mm:ss"), Code, Typed, Format, Phone,
// Window, Status; every record ends with a line feed. Every cell of a record
// passes through CsvSafe: each may come from a phone or from the file.
CsvFile LogCsv(const std::vector<LogEntry>& entries, const Time& now);
CsvFile LogCsv(const std::vector<LogEntry>& entries, const Time& now, const ToLocalTime& to_local);

// Guards one CSV field against being read as a formula: a text that starts
// with one of "=+-@\t\r" and is not a number gets an apostrophe in front.
std::string CsvSafe(std::string_view text);

// Whether the whole text is a finite or infinite 64-bit floating-point
// number: decimal or hexadecimal (0x...p..., the p exponent required)
// notation with an optional sign, a point and an exponent; underscores
// only between digits or right after a "0x" prefix; "inf"/"infinity" with
// an optional sign and unsigned "nan", in any letter case. A value beyond
// the float64 range is not a number; one below it (rounding to zero) is.
bool IsFloat64Text(std::string_view text);

// Appends one CSV field: quoted when it holds a comma, double quote, CR or
// LF, starts with Unicode white space, or is exactly "\.".
void AppendCsvField(std::string* out, std::string_view field);

}  // namespace quillora::server
