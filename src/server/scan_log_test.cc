/*
 * Checks the bounded scan log, the clean-up of format names and the CSV export against exact bytes
 * and counts. The file tests share one path: SetPath loads a file, Add or Clear changes memory and
 * returns a LogSnapshot, Save writes it, and LoadLog or ReadAll looks at the result. Because the
 * snapshot separates changing from writing, the concurrency tests can save late, from several
 * threads, or through file layers that block or lose power. The CSV tests pass in the current
 * instant and, but for one, the zone, so expected dates do not depend on the machine.
 */
#include "server/scan_log.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/testing.h"
#include "sys/fault_files.h"
#include "sys/sys.h"

namespace quillora::server {
namespace {

using quillora::testing::Exists;
using quillora::testing::ReadAll;
using quillora::testing::TempDir;
using quillora::testing::WriteAll;

// The seventh fractional digit is the last one that is not zero, so a writer that cut times to
// milliseconds or microseconds would fail FileBytesOfOneEntry.
constexpr int64_t kBaseNanos = 1714567890123456700;  // 2024-05-01T12:51:30.1234567Z

// Everything that varies comes from i: Entry(3) has code and typed "c3" and lies three seconds
// after kBaseNanos. Equal i gives equal entries, so a test can rebuild the expected file with
// EncodeLog instead of keeping what it added. Format, window and error stay empty.
LogEntry Entry(int i) {
  LogEntry e;
  // Widened before the multiplication: in a 32-bit int the product would overflow from i = 3 on.
  e.at = Time::FromUnixNanos(kBaseNanos + int64_t{i} * 1000000000);
  e.code = "c" + std::to_string(i);
  e.typed = e.code;
  e.phone = "Pixel";
  e.status = "typed";
  return e;
}

// The range is half open: Entries(0, 1000) gives c0 to c999.
std::vector<LogEntry> Entries(int from, int to) {
  std::vector<LogEntry> out;
  for (int i = from; i < to; i++) out.push_back(Entry(i));
  return out;
}

// Keeps order and duplicates, so comparing the result checks count and sequence along with the
// codes.
std::vector<std::string> Codes(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const LogEntry& e : entries) out.push_back(e.code);
  return out;
}

// ---- Bound --------------------------------------------------------------------

TEST(ScanLogTest, KeepsNewestThousandInMemory) {
  ScanLog log;
  // Adds c0 to c1000, one more than the bound, so exactly c0 has to go.
  for (int i = 0; i < 1001; i++) log.Add(Entry(i));
  // An ASSERT, because front() and back() below are undefined on an empty vector.
  ASSERT_EQ(log.Entries().size(), kMaxLogEntries);
  EXPECT_EQ(log.Entries().front().code, "c1");
  EXPECT_EQ(log.Entries().back().code, "c1000");
}

TEST(ScanLogTest, ThousandAndFirstEntryDropsOldestInFile) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  // The file starts exactly full with c0 to c999, so loading drops nothing and the single Add
  // below is what pushes c0 out.
  WriteAll(path, EncodeLog(Entries(0, 1000)));
  ScanLog log;
  log.SetPath(path);
  ASSERT_EQ(log.Entries().size(), 1000u);

  log.Add(Entry(1000)).Save();

  const std::vector<LogEntry> saved = LoadLog(path);
  ASSERT_EQ(saved.size(), 1000u);
  EXPECT_EQ(saved.front().code, "c1");
  EXPECT_EQ(saved.back().code, "c1000");
  // Comparing bytes covers the members that the code checks above leave out.
  EXPECT_EQ(ReadAll(path), EncodeLog(log.Entries()));
}

TEST(ScanLogTest, NewestGivesTheLastEntriesOldestFirst) {
  ScanLog log;
  for (int i = 0; i < 250; i++) log.Add(Entry(i));
  // Of c0 to c249 the newest 200 start at 250 - 200 = 50, hence c50 in front.
  const std::vector<LogEntry> page = log.Newest(200);
  ASSERT_EQ(page.size(), 200u);
  EXPECT_EQ(page.front().code, "c50");
  EXPECT_EQ(page.back().code, "c249");
  // Asking for more than the log holds gives all of it, without padding or error.
  EXPECT_EQ(log.Newest(300).size(), 250u);
}

// ---- Loading ------------------------------------------------------------------

TEST(ScanLogTest, MissingFileGivesEmptyLogAndCreatesNothing) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  ScanLog log;
  log.SetPath(path);
  EXPECT_TRUE(log.Entries().empty());
  // Loading must not touch the disk: neither the log nor its temporary file may appear before the
  // first save.
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(path + ".tmp"));

  // A missing file does not switch saving off; the path stays in use and the first save creates
  // the file.
  log.Add(Entry(1)).Save();
  EXPECT_EQ(Codes(LoadLog(path)), std::vector<std::string>{"c1"});
}

TEST(ScanLogTest, LongFileLoadsNewestThousandAndStaysUntilNextChange) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  const std::string content = EncodeLog(Entries(0, 1500));
  WriteAll(path, content);

  ScanLog log;
  log.SetPath(path);
  // Of 1500 entries the first 500 are skipped, so memory runs from c500 to c1499.
  ASSERT_EQ(log.Entries().size(), 1000u);
  EXPECT_EQ(log.Entries().front().code, "c500");
  EXPECT_EQ(log.Entries().back().code, "c1499");
  // The trimming happens in memory alone; the file keeps all 1500 entries until something changes
  // the log.
  EXPECT_EQ(ReadAll(path), content);

  // The new entry pushes c500 out of memory, and the save then replaces the long file with the
  // 1000 that remain.
  log.Add(Entry(1500)).Save();
  const std::vector<LogEntry> saved = LoadLog(path);
  ASSERT_EQ(saved.size(), 1000u);
  EXPECT_EQ(saved.front().code, "c501");
  EXPECT_EQ(saved.back().code, "c1500");
}

TEST(ScanLogTest, FileThatIsNotJsonLoadsEmptyAndIsOverwrittenByNextScan) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  WriteAll(path, "not json at all");
  ScanLog log;
  log.SetPath(path);
  EXPECT_TRUE(log.Entries().empty());
  // Loading leaves unreadable content in place, so it is lost only when the next change is saved.
  EXPECT_EQ(ReadAll(path), "not json at all");

  log.Add(Entry(7)).Save();
  EXPECT_EQ(ReadAll(path), EncodeLog({Entry(7)}));
  EXPECT_EQ(ReadAll(path).front(), '[');
}

TEST(ScanLogTest, LoadToleratesOddContent) {
  struct Row {
    const char* name;
    std::string content;
    std::vector<std::string> codes;
  };
  // Two rules are easy to break here. A document that does not parse as a whole yields nothing, so
  // the complete first element of the truncated array is not rescued. An array element that is not
  // an object still takes its place as an empty entry, so three elements give three codes, two of
  // them "".
  const std::vector<Row> rows = {
      {"empty file", "", {}},
      {"null", "null", {}},
      {"empty array", "[]", {}},
      {"object", "{\"code\":\"x\"}", {}},
      {"string", "\"x\"", {}},
      {"truncated array", "[{\"code\":\"a\"},{\"code\":", {}},
      {"unknown keys ignored", "[{\"code\":\"a\",\"extra\":[1,2],\"x\":null}]", {"a"}},
      {"keys in other letter case", "[{\"CODE\":\"a\"}]", {"a"}},
      {"element that is not an object", "[5,{\"code\":\"b\"},null]", {"", "b", ""}},
      {"surrounding white space", " \n[{\"code\":\"a\"}]\n", {"a"}},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one path, which relies on WriteAll replacing what the row before left there.
    const std::string path = dir.file("scanlog.json");
    WriteAll(path, row.content);
    EXPECT_EQ(Codes(LoadLog(path)), row.codes);
  }
}

TEST(ScanLogTest, MemberOfWrongTypeLeavesOnlyThatFieldEmpty) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  // The first object has wrong types in at, typed, window and error, the second in code, plus a
  // time that is text but not a date. The members around them must survive, and neither entry may
  // be dropped.
  WriteAll(path,
           "[{\"at\":12,\"code\":\"a\",\"typed\":true,\"format\":\"QR\",\"phone\":\"P\",\"window\":[\"w\"],"
           "\"status\":\"error\",\"error\":{\"e\":1}},"
           "{\"at\":\"yesterday\",\"code\":7,\"phone\":\"Q\",\"status\":\"typed\"}]");
  const std::vector<LogEntry> got = LoadLog(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].at.IsZero());
  EXPECT_EQ(got[0].code, "a");
  EXPECT_EQ(got[0].typed, "");
  EXPECT_EQ(got[0].format, "QR");
  EXPECT_EQ(got[0].phone, "P");
  EXPECT_EQ(got[0].window, "");
  EXPECT_EQ(got[0].status, "error");
  EXPECT_EQ(got[0].error, "");
  EXPECT_TRUE(got[1].at.IsZero());
  EXPECT_EQ(got[1].code, "");
  EXPECT_EQ(got[1].phone, "Q");
}

TEST(ScanLogTest, FormatFromAnOlderFileIsMadeLoggableAndTheEntryKept) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  // The escapes are for the JSON reader, so the loaded format holds a real CR, LF, U+0085 and
  // U+2028. Dropping those four leaves "QR=1+1", six bytes, and the limit of 64 then has room for
  // 58 of the 70 x's.
  WriteAll(path, "[{\"code\":\"a\",\"format\":\"QR\\r\\n=1+1\\u0085\\u2028" + std::string(70, 'x') +
                     "\",\"phone\":\"P\",\"status\":\"typed\"},"
                     "{\"code\":\"b\",\"format\":\"EAN_13\",\"phone\":\"P\",\"status\":\"typed\"}]");
  const std::vector<LogEntry> got = LoadLog(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, "a");
  EXPECT_EQ(got[0].format, "QR=1+1" + std::string(58, 'x'));
  EXPECT_EQ(got[0].phone, "P");
  EXPECT_EQ(got[0].status, "typed");
  EXPECT_EQ(got[1].format, "EAN_13");
}

TEST(ScanLogTest, LoggableFormat) {
  // One character in two bytes of UTF-8; placed after 63 bytes it straddles the limit of 64.
  const std::string e_acute = "\xC3\xA9";
  std::string e63 = std::string(63, 'e');
  // The limit counts bytes: 63 e's and an e-acute are 64 characters but 65 bytes, so the last
  // character goes and 63 bytes remain. Some literals are split, as in "a\x7F" "b", because a
  // hexadecimal escape would otherwise take the following b as another digit. The row with a NUL
  // passes its length, or the string would end after the a.
  const struct {
    std::string format;
    bool loggable;
    std::string made;
  } rows[] = {
      {"", true, ""},
      {"QR_CODE", true, "QR_CODE"},
      {"=cmd|' /C calc'!A0", true, "=cmd|' /C calc'!A0"},  // guarded where it is exported
      {std::string(64, 'q'), true, std::string(64, 'q')},
      {std::string(65, 'q'), false, std::string(64, 'q')},
      {e63 + e_acute, false, e63},  // a character is kept whole or not at all
      {"a\tb", false, "ab"},
      {std::string("a\0b", 3), false, "ab"},
      {"a\x7F" "b", false, "ab"},
      {"a\xC2\x85" "b\xC2\x9F", false, "ab"},                // C1 controls
      {"a\xC2\xA0" "b", true, "a\xC2\xA0" "b"},              // U+00A0 is text
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", false, "ab"},        // line and paragraph separators
      {"a\xFF" "b\xC3", false, "ab"},                        // not UTF-8
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},                  // U+FFFD as the reader leaves it
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    EXPECT_EQ(IsLoggableFormat(row.format), row.loggable);
    EXPECT_EQ(LoggableFormat(row.format), row.made);
    // A cleaned format must itself pass the check, so cleaning and checking cannot disagree about
    // what is allowed.
    EXPECT_TRUE(IsLoggableFormat(LoggableFormat(row.format)));
  }
}

// ---- File format -------------------------------------------------------------

TEST(ScanLogTest, FileBytesOfOneEntry) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  ScanLog log;
  log.SetPath(path);
  LogEntry e;
  e.at = Time::FromUnixNanos(kBaseNanos);
  // Brings one of each kind the encoder treats differently: HTML characters, quote, backslash, the
  // two Unicode separators, a control character, a byte that is not UTF-8, and a valid two-byte
  // character that stays as it is.
  e.code = "a<b>&\"q\"\\\xE2\x80\xA8\xE2\x80\xA9\x01\xFF\xC3\xA9";
  e.typed = "x\ty\n";
  e.phone = "Pixel";
  e.status = "paused";
  log.Add(e).Save();
  EXPECT_EQ(ReadAll(path),
            "[{\"at\":\"2024-05-01T12:51:30.1234567Z\","
            "\"code\":\"a\\u003cb\\u003e\\u0026\\\"q\\\"\\\\\\u2028\\u2029\\u0001\\ufffd\xC3\xA9\","
            "\"typed\":\"x\\ty\\n\",\"phone\":\"Pixel\",\"status\":\"paused\"}]");
}

TEST(ScanLogTest, FileBytesWithAllFieldsAndWholeSecond) {
  LogEntry e;
  // A whole second, so the time is written without a decimal point or zeros.
  e.at = Time::FromUnixNanos(1714567890000000000);
  e.code = "123";
  e.typed = "123";
  e.format = "EAN_13";
  e.phone = "Pixel";
  e.window = "Notepad";
  e.status = "error";
  e.error = "blocked";
  // With nothing empty, all eight members appear, which fixes their order in the file.
  EXPECT_EQ(EncodeLog({e}),
            "[{\"at\":\"2024-05-01T12:51:30Z\",\"code\":\"123\",\"typed\":\"123\",\"format\":\"EAN_13\","
            "\"phone\":\"Pixel\",\"window\":\"Notepad\",\"status\":\"error\",\"error\":\"blocked\"}]");
}

TEST(ScanLogTest, EntryReadFromFileKeepsItsOffset) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  const std::string content =
      "[{\"at\":\"2024-05-01T14:51:30.5+02:00\",\"code\":\"a\",\"typed\":\"a\",\"phone\":\"P\",\"status\":\"typed\"}]";
  WriteAll(path, content);
  ScanLog log;
  log.SetPath(path);
  ASSERT_EQ(log.Entries().size(), 1u);
  // 14:51:30.5 at +02:00 is 12:51:30.5Z, the instant given here in milliseconds.
  EXPECT_EQ(log.Entries()[0].at, Time::FromUnixMillis(1714567890500));
  // The offset has to be kept beside the instant: writing the entry back in UTC would alter old
  // entries at the next save.
  EXPECT_EQ(EncodeLog(log.Entries()), content);
}

TEST(ScanLogTest, ClearWritesNullWhichReloadsEmpty) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  ScanLog log;
  log.SetPath(path);
  log.Add(Entry(1)).Save();
  log.Add(Entry(2)).Save();

  log.Clear().Save();
  EXPECT_TRUE(log.Entries().empty());
  // An emptied log is written as null, not as an empty array; LoadLog accepts both.
  EXPECT_EQ(ReadAll(path), "null");

  // A second object knows only what the file says, so this shows that null is read back as an
  // empty log.
  ScanLog reloaded;
  reloaded.SetPath(path);
  EXPECT_TRUE(reloaded.Entries().empty());
}

TEST(ScanLogTest, ClearOfMissingFileCreatesNull) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  ScanLog log;
  log.SetPath(path);
  // Clearing counts as a change even when there was nothing to clear, so the save still writes.
  log.Clear().Save();
  EXPECT_EQ(ReadAll(path), "null");
}

TEST(ScanLogTest, PageJsonIsNullWhenEmpty) {
  // The empty list takes the same form here as in the file, null, so a reader of this JSON must
  // expect null as well as an array.
  EXPECT_TRUE(LogToJson({}).is_null());
  const Json list = LogToJson({Entry(1)});
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(JsonCompact(list[0]), JsonCompact(LogEntryToJson(Entry(1))));
}

TEST(ScanLogTest, FailedSaveKeepsMemoryAndNextSaveWritesWholeLog) {
  TempDir dir;
  const std::string folder = dir.file("data");
  const std::string path = folder + "/scanlog.json";
  ScanLog log;
  log.SetPath(path);
  // The save fails, but Add has already changed memory, and a failed save does not take the entry
  // back.
  log.Add(Entry(1)).Save();  // the folder does not exist yet
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(log.Entries().size(), 1u);

  std::filesystem::create_directories(folder);
  log.Add(Entry(2)).Save();
  // A snapshot holds the whole log rather than the latest entry, so c1 reaches the file with the
  // save made for c2.
  EXPECT_EQ(Codes(LoadLog(path)), (std::vector<std::string>{"c1", "c2"}));
}

TEST(ScanLogTest, MemoryOnlyLogWritesNothing) {
  TempDir dir;
  ScanLog log;
  // An empty path means there is no file: Save on the snapshot must then do nothing.
  log.SetPath("");
  const LogSnapshot s = log.Add(Entry(1));
  s.Save();
  EXPECT_EQ(log.Entries().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- Concurrent saves --------------------------------------------------------

TEST(ScanLogTest, OlderSnapshotSavedLateDoesNotOverwriteNewer) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  ScanLog log;
  log.SetPath(path);

  const LogSnapshot first = log.Add(Entry(1));
  const LogSnapshot second = log.Add(Entry(2));
  // Saved in reverse: second holds c1 and c2, first only c1. If the late save wrote its content,
  // c2 would vanish from the file, so a snapshot older than the one already written must be
  // skipped.
  second.Save();
  first.Save();
  EXPECT_EQ(ReadAll(path), EncodeLog({Entry(1), Entry(2)}));

  // Newer means changed later, not longer: the clear follows the third scan, so saving that scan
  // afterwards must not bring the entries back.
  const LogSnapshot scan = log.Add(Entry(3));
  const LogSnapshot cleared = log.Clear();
  cleared.Save();
  scan.Save();
  EXPECT_EQ(ReadAll(path), "null");
}

TEST(ScanLogTest, ConcurrentSavesEndWithTheNewestState) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  ScanLog log;
  log.SetPath(path);
  // Changes to the log are made under this lock, as Server does with mu_; Save is called without
  // it, so the writes themselves can overlap.
  std::mutex mu;  // the owner's lock

  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Declared outside the locked block so that the snapshot outlives the lock and can be
        // saved after it.
        LogSnapshot snap;
        {
          std::lock_guard<std::mutex> lock(mu);
          // Thread 0 clears at i = 9, 19, 29 and 39. Codes are t * 1000 + i with i below 40, so no
          // two threads add the same one.
          snap = (t == 0 && i % 10 == 9) ? log.Clear() : log.Add(Entry(t * 1000 + i));
        }
        snap.Save();
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // Whichever change got the lock last decides both sides. The order in which the saves finished
  // must not show, even if that last change was a clear.
  EXPECT_EQ(ReadAll(path), EncodeLog(log.Entries()));
  EXPECT_FALSE(Exists(path + ".tmp"));
}

// Saves that arrive while one is written wait for it and are then all
// served by one more write, which holds the newest state.
TEST(ScanLogTest, SavesWaitingBehindAWriteShareTheNextOne) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  sys::HeldFiles files;
  ScanLog log(files);
  log.SetPath(path);
  // The capture calls Add on this thread, before the new thread starts. Entries are therefore
  // added in a fixed order and without a lock, and only Save runs in parallel.
  std::thread first([snap = log.Add(Entry(0))] { snap.Save(); });
  // Without this wait one of the later saves could reach the file first, and nothing would be
  // queued behind the held write.
  files.WaitUntilHeld();

  constexpr int kWaiting = 5;
  std::vector<std::thread> waiting;
  for (int i = 1; i <= kWaiting; i++) waiting.emplace_back([snap = log.Add(Entry(i))] { snap.Save(); });
  // Nothing shows that a save is waiting: give them time to get there. One
  // that comes late costs one more write, hence the bound below; saves one
  // write each would make six.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  files.Release();
  first.join();
  for (std::thread& t : waiting) t.join();

  EXPECT_LE(files.made(), 3);
  // The one shared write must contain c0 to c5, whichever waiting thread performed it.
  EXPECT_EQ(ReadAll(path), EncodeLog(Entries(0, kWaiting + 1)));
}

// A power cut at any step of a save leaves the log as it was or as the
// save wrote it, never a part; a save that returned after writing is in
// the file.
TEST(ScanLogTest, PowerCutLeavesTheOldLogOrTheNewOne) {
  TempDir dir;
  const std::string path = dir.file("scanlog.json");
  // The two allowed contents differ by one entry: c0 to c49 before the save, c0 to c50 after it.
  const std::string before = EncodeLog(Entries(0, 50));
  const std::string after = EncodeLog(Entries(0, 51));
  // Puts the old log back before a run, so that an earlier cut cannot influence the next.
  const auto prepare = [&] { WriteAll(path, before); };
  // Opens a fresh log on the faulty files, as a restarted program would. Save reports no result
  // here, so whether the power failed decides the status.
  const auto save = [&](sys::FaultFiles& files) {
    ScanLog log(files);
    log.SetPath(path);
    log.Add(Entry(50)).Save();
    return files.power_failed() ? Status::Error("power cut") : Status::OK();
  };
  int old_kept = 0;
  const auto check = [&](bool saved, const std::string& where) {
    const std::string text = ReadAll(path);
    // Once the save has returned with power on, only the new content will do. After a cut both are
    // allowed, since the cut may fall on either side of the replacement.
    if (saved) {
      EXPECT_EQ(text, after) << where;
    } else {
      EXPECT_TRUE(text == before || text == after) << where << ": " << text.size() << " bytes";
    }
    if (text == before) old_kept++;
    // Plays the restart after the cut: the log must load and save again whatever the cut left in
    // the folder.
    ScanLog next;
    next.SetPath(path);
    next.Add(Entry(51)).Save();  // past a leftover temporary file
    // Only the last code is compared, because whether c50 is present depends on where the cut
    // fell.
    EXPECT_EQ(Codes(LoadLog(path)).back(), "c51") << where;
  };
  sys::ForEveryPowerCut(dir.path(), prepare, save, check);
  // Keeps the test from passing without proof: at least one cut must have come early enough to
  // leave the old log.
  EXPECT_GT(old_kept, 0);
}

// ---- CSV -----------------------------------------------------------------------

ToLocalTime Zone(int32_t offset_seconds) {
  // A fixed offset replaces the system's zone and takes no account of daylight saving.
  return [offset_seconds](const Time& t) { return t.WithOffset(offset_seconds); };
}

// Half an hour before midnight in UTC on the last day of a month, so a zone east of UTC by 30
// minutes or more is already in April.
const Time kNow = Time::FromUnixNanos(1711927800000000000);  // 2024-03-31T23:30:00Z

TEST(LogCsvTest, EmptyLogIsByteOrderMarkAndHeader) {
  const CsvFile csv = LogCsv({}, kNow, Zone(0));
  // The byte order mark comes first, lines end in a bare LF, and the error text has no column.
  EXPECT_EQ(csv.body, "\xEF\xBB\xBFTime,Code,Typed,Format,Phone,Window,Status\n");
}

TEST(LogCsvTest, FilenameCarriesTheLocalDateOfNow) {
  struct Row {
    int32_t offset;
    const char* filename;
  };
  for (const Row& row : std::vector<Row>{{0, "quillora-pc-log-2024-03-31.csv"},
                                         {2 * 3600, "quillora-pc-log-2024-04-01.csv"},
                                         {-10 * 3600, "quillora-pc-log-2024-03-31.csv"}}) {
    // At +2 hours it is 01:30 on 1 April, at -10 hours 13:30 on 31 March; the file name has to
    // follow the local day.
    const CsvFile csv = LogCsv({}, kNow, Zone(row.offset));
    EXPECT_EQ(csv.filename, row.filename);
    EXPECT_EQ(csv.disposition, std::string("attachment; filename=\"") + row.filename + "\"");
  }
}

TEST(LogCsvTest, RecordsFollowTheFieldRules) {
  LogEntry typed;
  // The fraction is cut off, not rounded: .987 of a second still gives 23:30:00 at +02:00.
  typed.at = Time::FromUnixNanos(1714599000987654321);  // 2024-05-01T21:30:00.98Z
  typed.code = "-5";
  typed.typed = "a b\tc";
  typed.format = "QR_CODE";
  typed.phone = "Ann's phone";
  typed.window = " Untitled - Notepad";
  typed.status = "typed";
  LogEntry failed;
  // 21:30:00Z plus 5 hours and 61 seconds is 02:31:01Z on the next day, which the zone turns into
  // 04:31:01.
  failed.at = Time::FromUnixNanos(1714599000000000000).AddSeconds(3600 * 5 + 61);
  // Begins like the number -5 but is not one as a whole, so it gets the apostrophe that typed.code
  // goes without.
  failed.code = "-5-";
  failed.typed = "=cmd|' /C calc'!A0";
  failed.format = "-1+1";
  failed.phone = "+1 555";
  failed.window = "Report, \"final\"\r\nv2";
  failed.status = "error";
  failed.error = "not exported";
  LogEntry paused;
  paused.at = Time::FromUnixNanos(1714599000000000000);
  paused.code = "@SUM(A1)";
  paused.phone = "\\.";
  paused.status = "paused";

  const CsvFile csv = LogCsv({typed, failed, paused}, kNow, Zone(2 * 3600));
  // Shows guarding and quoting side by side: the apostrophe marks formulas, the quotes protect
  // separators and leading blanks. A line break inside a field stays CR LF, and empty fields leave
  // nothing between the commas.
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBF"
            "Time,Code,Typed,Format,Phone,Window,Status\n"
            "2024-05-01 23:30:00,-5,a b\tc,QR_CODE,Ann's phone,\" Untitled - Notepad\",typed\n"
            "2024-05-02 04:31:01,'-5-,'=cmd|' /C calc'!A0,'-1+1,'+1 555,\"Report, \"\"final\"\"\r\nv2\",error\n"
            "2024-05-01 23:30:00,'@SUM(A1),,,\"\\.\",,paused\n");
}

TEST(LogCsvTest, EveryCellOfARecordIsGuarded) {
  // Each cell in turn holds a formula, as a phone or an edited file may give.
  const std::string formula = "=HYPERLINK(\"http://x.example/\")";
  // Pointers to members let one loop put the formula into each text column in turn. The time is
  // not text, and the error is not exported.
  const std::vector<std::string LogEntry::*> cells = {&LogEntry::code,  &LogEntry::typed,  &LogEntry::format,
                                                      &LogEntry::phone, &LogEntry::window, &LogEntry::status};
  for (size_t i = 0; i < cells.size(); i++) {
    SCOPED_TRACE(i);
    LogEntry e = Entry(0);
    e.*cells[i] = formula;
    const std::string body = LogCsv({e}, kNow, Zone(0)).body;
    // Leaves out the byte order mark and the header, so the searches see the record alone.
    const std::string record = body.substr(body.find('\n') + 1);
    // The first 11 characters, "=HYPERLINK(", end just before the quote that the CSV form doubles,
    // so the plain prefix can be searched for.
    EXPECT_NE(record.find(",\"'" + formula.substr(0, 11)), std::string::npos) << record;
    // An unguarded formula could appear quoted or bare, so both forms are ruled out. A comma
    // precedes all tested cells because the time comes first.
    EXPECT_EQ(record.find(",\"=", 0), std::string::npos) << record;
    EXPECT_EQ(record.find(",=", 0), std::string::npos) << record;
  }
}

TEST(LogCsvTest, TimeFollowsTheZoneInForceAtExport) {
  LogEntry e = Entry(0);
  e.at = Time::FromUnixNanos(1714599000000000000);  // 23:30 at +02:00
  const std::string header = "\xEF\xBB\xBFTime,Code,Typed,Format,Phone,Window,Status\n";
  // The entry is at 21:30Z. The three zones give 23:30, 16:30 and, at +09:30, 07:00 on the
  // following day.
  EXPECT_EQ(LogCsv({e}, kNow, Zone(2 * 3600)).body, header + "2024-05-01 23:30:00,c0,c0,,Pixel,,typed\n");
  EXPECT_EQ(LogCsv({e}, kNow, Zone(-5 * 3600)).body, header + "2024-05-01 16:30:00,c0,c0,,Pixel,,typed\n");
  EXPECT_EQ(LogCsv({e}, kNow, Zone(9 * 3600 + 1800)).body, header + "2024-05-02 07:00:00,c0,c0,,Pixel,,typed\n");
}

TEST(LogCsvTest, SystemZoneGivesNineteenCharacterTimes) {
  // With no zone given the machine's own is used, so the test can check only the shape: 19
  // characters of date and time, then a comma.
  const CsvFile csv = LogCsv({Entry(0)}, kNow);
  const std::string bom_and_header = "\xEF\xBB\xBFTime,Code,Typed,Format,Phone,Window,Status\n";
  ASSERT_EQ(csv.body.compare(0, bom_and_header.size(), bom_and_header), 0);
  const std::string record = csv.body.substr(bom_and_header.size());
  // Must come before record[19] is read, since a short record would put that index out of range.
  ASSERT_GT(record.size(), 20u);
  EXPECT_EQ(record[19], ',');
  EXPECT_EQ(record.substr(19), ",c0,c0,,Pixel,,typed\n");
  EXPECT_EQ(csv.filename.size(), std::string("quillora-pc-log-2024-03-31.csv").size());
}

TEST(LogCsvTest, FieldQuoting) {
  struct Row {
    std::string field;
    std::string written;
  };
  // Quotes are needed for a comma, a quote, CR or LF, for leading white space, Unicode kinds
  // included, and for a field that is exactly "\.". Trailing blanks, inner tabs and invalid bytes
  // pass unchanged: a lone \xC2 is not mistaken for the start of U+0085. A formula's apostrophe
  // calls for no quotes either.
  const std::vector<Row> rows = {
      {"", ""},
      {"plain", "plain"},
      {"inner blanks\tand tab", "inner blanks\tand tab"},
      {"trailing ", "trailing "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line1\nline2", "\"line1\nline2\""},
      {"cr\rx", "\"cr\rx\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\vlead", "\"\vlead\""},
      {"\xC2\x85nel", "\"\xC2\x85nel\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"\xE3\x80\x80ideographic", "\"\xE3\x80\x80ideographic\""},
      {"\xE2\x80\xA8line sep", "\"\xE2\x80\xA8line sep\""},
      {"\xE2\x80\x8Bzero width", "\xE2\x80\x8Bzero width"},  // not white space
      {"\xFF invalid", "\xFF invalid"},
      {"\xC2", "\xC2"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"'=1", "'=1"},
  };
  for (const Row& row : rows) {
    // A new string for each row, because AppendCsvField adds to what is already there.
    std::string out;
    AppendCsvField(&out, row.field);
    EXPECT_EQ(out, row.written) << "field: " << row.field;
  }
}

TEST(LogCsvTest, CsvSafeGuardsFormulasButNotNumbers) {
  struct Row {
    std::string text;
    bool guarded;
  };
  // The first character decides whether a text is suspect, so " =1" passes. After =, @, tab or CR
  // it is guarded whatever follows; after + or - only if the whole text is not a float64. Thus
  // -1e-400, which rounds to zero, stays a number, while -1e400 is out of range and gets the
  // apostrophe.
  const std::vector<Row> rows = {
      {"", false},
      {"abc", false},
      {" =1", false},
      {"1e5", false},
      {"=1+2", true},
      {"=SUM(A1)", true},
      {"=1", true},
      {"@SUM(A1)", true},
      {"@1", true},
      {"\t1", true},
      {"\tabc", true},
      {"\r1", true},
      {"\rabc", true},
      {"+1", false},
      {"+3", false},
      {"-1", false},
      {"-5", false},
      {"-12.5", false},
      {"-.5", false},
      {"+5.", false},
      {"+1e5", false},
      {"-1E-5", false},
      {"+0x1p-2", false},
      {"-0X1.8P1", false},
      {"+Inf", false},
      {"-Infinity", false},
      {"-inf", false},
      {"+INFINITY", false},
      {"-1_000", false},
      {"-1e-400", false},  // rounds to zero: still a number
      {"-", true},
      {"+", true},
      {"-5-", true},
      {"+1 555", true},
      {"-1e400", true},  // beyond the float64 range
      {"+1.797693134862315808e308", true},
      {"-0x1p1024", true},
      {"-0x1", true},  // hexadecimal needs an exponent
      {"-nan", true},  // NaN takes no sign
      {"+NaN", true},
      {"-infin", true},
      {"-1__0", true},
      {"-_1", true},
      {"-1_", true},
      {"+1e", true},
      {"-1.2.3", true},
      {"- 1", true},
      {"-1 ", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CsvSafe(row.text), row.guarded ? "'" + row.text : row.text) << "text: " << row.text;
  }
}

TEST(LogCsvTest, Float64TextFollowsGoParseFloat) {
  struct Row {
    std::string text;
    bool number;
  };
  // Range is judged on the rounded value, not on the exponent alone: 0.0001e312 is 1e308 and
  // passes, 0.0001e313 is 1e309 and fails. At the top, 0x1.fffffffffffff7fffp1023 still rounds
  // down to the largest float64, while a final 8 is the exact midpoint, which rounds to even and
  // so overflows. A zero mantissa accepts an exponent of any size.
  const std::vector<Row> rows = {
      {"", false},
      {"1", true},
      {"+1", true},
      {"1x", false},
      {"1.1.", false},
      {"1e23", true},
      {"1E23", true},
      {"-0", true},
      {"625e-3", true},
      {".5", true},
      {"5.", true},
      {".", false},
      {".e-1", false},
      {"1e", false},
      {"1e-", false},
      {std::string("1\0.2", 4), false},
      // Hexadecimal.
      {"0x1p0", true},
      {"0x1p-1", true},
      {"-0x1ep-1", true},
      {"-0x1_ep-1", true},
      {"0x1fFe2.p0", true},
      {"0x1fFe2.P0", true},
      {"0x0.fp4", true},
      {"0x.1p-2", true},
      {"0x1e2", false},
      {"1p2", false},
      {"0x", false},
      {"0x.", false},
      {"0x1", false},
      {"0x.1", false},
      {"0x1p", false},
      {"0x1p+", false},
      {"0xp1", false},
      {"0xg1p1", false},
      // Zeros with huge exponents.
      {"0e+01234567890123456789", true},
      {"-0.00e-01234567890123456789", true},
      {"0x0p+01234567890123456789", true},
      // Specials: whole word, any case; NaN unsigned only.
      {"nan", true},
      {"NaN", true},
      {"NAN", true},
      {"+nan", false},
      {"-NaN", false},
      {"inf", true},
      {"-Inf", true},
      {"+INF", true},
      {"-Infinity", true},
      {"Infinity", true},
      {"infinit", false},
      {"infinityy", false},
      {"info", false},
      {"in", false},
      // Range: the largest float64 and just past it.
      {"1.7976931348623157e308", true},
      {"-1.7976931348623157e308", true},
      {"0x1.fffffffffffffp1023", true},
      {"0x1fffffffffffffp+971", true},
      {"0x.1fffffffffffffp1027", true},
      {"1.7976931348623158e308", true},
      {"0x1.fffffffffffff7fffp1023", true},
      {"1.7976931348623159e308", false},
      {"1.797693134862315808e308", false},
      {"0x1.fffffffffffff8p1023", false},
      {"0x1fffffffffffff.8p+971", false},
      {"0x1p1024", false},
      {"0x2p1023", false},
      {"0x.1p1028", false},
      {"1e308", true},
      {"2e308", false},
      {"1e309", false},
      {"1e400000", false},
      {"1e+4294967296", false},
      {"0x1p+18446744073709551616", false},
      {"0.0001e312", true},
      {"0.0001e313", false},
      // Below the range rounds to zero and is a number.
      {"5e-324", true},
      {"2e-324", true},
      {"1e-400000", true},
      {"1e-18446744073709551616", true},
      {"0x1p-4294967296", true},
      {"0x0.00000000000008p-1022", true},
      {"1000e-330", true},
      // Long mantissas.
      {"2." + std::string(4000, '2') + "e+1", true},
      {"0x2." + std::string(4000, '2') + "p221", true},
      // Underscores only between digits or after 0x.
      {"1_23.50_0_0e+1_2", true},
      {"0_1", true},
      {"-_123.5e+12", false},
      {"+_123.5e+12", false},
      {"_123.5e+12", false},
      {"1__23.5e+12", false},
      {"123_.5e+12", false},
      {"123._5e+12", false},
      {"123.5_e+12", false},
      {"123.5__0e+12", false},
      {"123.5e_+12", false},
      {"123.5e+_12", false},
      {"123.5e-_12", false},
      {"123.5e+1__2", false},
      {"123.5e+12_", false},
      {"0x_1_2.3_4_5p+1_2", true},
      {"-_0x12.345p+12", false},
      {"0x__12.345p+12", false},
      {"0x12_.345p+12", false},
      {"0x12.345_p+12", false},
      {"0x12.345p_+12", false},
      {"0x12.345p+12_", false},
      // No white space anywhere.
      {" 1", false},
      {"1 ", false},
  };
  for (const Row& row : rows) {
    // Only acceptance is tested, not the value. CsvSafe's treatment of signed text has to agree
    // with these rows: +nan fails here and is guarded there.
    EXPECT_EQ(IsFloat64Text(row.text), row.number) << "text: " << row.text;
  }
}

}  // namespace
}  // namespace quillora::server
