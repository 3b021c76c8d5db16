#include "pair/book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "pair/pair.h"

namespace quillora::pair {
namespace {

constexpr int64_t kSec = 1000000000;
const Time kT0 = Time::FromUnixMillis(1700000000000);

Time At(int64_t nanos) { return kT0.AddNanos(nanos); }

Request MakeRequest(const std::string& id, const Time& at, RequestStatus status = RequestStatus::kPending) {
  Request r;
  r.id = id;
  r.phone_id = "0123456789abcdef0123456789abcdef";
  r.name = "Phone " + id;
  r.pub_key = "key of " + id;
  r.key = std::string(32, 'k');
  r.check = "0042";
  r.status = status;
  r.at = at;
  r.remote_ip = "192.168.1.20";
  return r;
}

std::vector<std::string> PendingIDs(Book& book, const Time& now) {
  std::vector<std::string> ids;
  for (const Request& r : book.Pending(now)) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- Pairing code ----------------------------------------------------------

TEST(BookCode, LivesTenMinutesToTheNanosecond) {
  Book book;
  PairingCode first = book.Code(kT0);
  EXPECT_EQ(first.code.size(), 16u);
  EXPECT_TRUE(DecodeBase64URL(first.code).ok());
  EXPECT_EQ(first.expires, At(600 * kSec));

  struct Row {
    const char* name;
    int64_t at;
    bool same;
  };
  const Row rows[] = {
      {"9 minutes later", 540 * kSec, true},
      {"at the expiry instant", 600 * kSec, true},
      {"one nanosecond after", 600 * kSec + 1, false},
  };
  for (const Row& row : rows) {
    PairingCode got = book.Code(At(row.at));
    EXPECT_EQ(got.code == first.code, row.same) << row.name;
    EXPECT_EQ(got.expires, row.same ? first.expires : At(row.at + 600 * kSec)) << row.name;
  }
}

TEST(BookCode, UseCodeUntilAndIncludingTheExpiry) {
  enum Given { kCurrent, kWrong, kEmpty, kPrefix };
  struct Row {
    const char* name;
    Given given;
    int64_t at;
    bool used;
  };
  const Row rows[] = {
      {"at once", kCurrent, 0, true},
      {"at the expiry instant", kCurrent, 600 * kSec, true},
      {"one nanosecond late", kCurrent, 600 * kSec + 1, false},
      {"wrong code", kWrong, 1 * kSec, false},
      {"empty code", kEmpty, 1 * kSec, false},
      {"prefix of the code", kPrefix, 1 * kSec, false},
  };
  for (const Row& row : rows) {
    Book book;
    const std::string code = book.Code(kT0).code;
    std::string given;
    switch (row.given) {
      case kCurrent: given = code; break;
      case kWrong: given = NewID(); break;
      case kEmpty: break;
      case kPrefix: given = code.substr(0, 15); break;
    }
    EXPECT_EQ(book.UseCode(given, At(row.at)), row.used) << row.name;
    // A refusal before the expiry leaves the code usable.
    if (!row.used && row.at <= 600 * kSec) {
      EXPECT_TRUE(book.UseCode(code, At(row.at))) << row.name;
    }
  }
}

TEST(BookCode, SingleUseThenANewCode) {
  Book book;
  EXPECT_FALSE(book.UseCode("", kT0));
  EXPECT_FALSE(book.UseCode("AAAAAAAAAAAAAAAA", kT0));  // no code yet

  const std::string code = book.Code(kT0).code;
  EXPECT_TRUE(book.UseCode(code, At(kSec)));
  EXPECT_FALSE(book.UseCode(code, At(2 * kSec)));

  PairingCode next = book.Code(At(3 * kSec));
  EXPECT_NE(next.code, code);
  EXPECT_EQ(next.expires, At(603 * kSec));
  EXPECT_FALSE(book.UseCode(code, At(4 * kSec)));
  EXPECT_TRUE(book.UseCode(next.code, At(4 * kSec)));
}

// ---- Rate limit -------------------------------------------------------------

TEST(BookAllow, FiveAcceptedPerRollingMinute) {
  const std::string a = "192.168.1.20", b = "192.168.1.21";
  struct Step {
    const std::string& ip;
    int64_t at;
    bool allowed;
  };
  const Step steps[] = {
      {a, 0, true},
      {a, 10 * kSec, true},
      {a, 20 * kSec, true},
      {a, 30 * kSec, true},
      {a, 40 * kSec, true},
      {a, 50 * kSec, false},       // sixth in the window
      {b, 50 * kSec, true},        // another address is not affected
      {a, 59 * kSec, false},       // refused attempts are not counted...
      {a, 60 * kSec - 1, false},   // ...and the oldest is still inside
      {a, 60 * kSec, true},        // the first one left the window
      {a, 60 * kSec + 1, false},   // full again: 10, 20, 30, 40, 60
      {a, 70 * kSec, true},
      {b, 111 * kSec, true},
      {a, 200 * kSec, true},       // everything old has gone
  };
  Book book;
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(book.Allow(steps[i].ip, At(steps[i].at)), steps[i].allowed) << "step " << i;
  }
}

// ---- Requests ---------------------------------------------------------------

TEST(BookRequests, AFourthPendingEvictsTheOldest) {
  Book book;
  book.Add(MakeRequest("r2", At(2 * kSec)));
  book.Add(MakeRequest("r1", At(1 * kSec)));  // the oldest, though added second
  book.Add(MakeRequest("r3", At(3 * kSec)));
  EXPECT_EQ(PendingIDs(book, At(4 * kSec)), (std::vector<std::string>{"r1", "r2", "r3"}));

  book.Add(MakeRequest("r4", At(4 * kSec)));
  EXPECT_EQ(PendingIDs(book, At(4 * kSec)), (std::vector<std::string>{"r2", "r3", "r4"}));
  std::optional<Request> r1 = book.Get("r1", At(4 * kSec));
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->status, RequestStatus::kExpired);

  // Approved at once by a code: not pending itself, yet it still evicts.
  book.Add(MakeRequest("c1", At(5 * kSec), RequestStatus::kApproved));
  EXPECT_EQ(PendingIDs(book, At(5 * kSec)), (std::vector<std::string>{"r3", "r4"}));
  ASSERT_TRUE(book.Get("c1", At(5 * kSec)).has_value());
  EXPECT_EQ(book.Get("c1", At(5 * kSec))->status, RequestStatus::kApproved);

  // Below three pending nothing is evicted.
  book.Add(MakeRequest("r5", At(6 * kSec)));
  EXPECT_EQ(PendingIDs(book, At(6 * kSec)), (std::vector<std::string>{"r3", "r4", "r5"}));
}

TEST(BookRequests, AddReplacesTheSameID) {
  Book book;
  book.Add(MakeRequest("r1", kT0));
  Request again = MakeRequest("r1", At(kSec));
  again.name = "renamed";
  book.Add(again);
  std::optional<Request> got = book.Get("r1", At(kSec));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "renamed");
  EXPECT_EQ(book.Pending(At(kSec)).size(), 1u);
}

TEST(BookRequests, PendingFor120SecondsKeptFor360) {
  struct Row {
    const char* name;
    RequestStatus added;
    int64_t at;
    bool found;
    RequestStatus status;
  };
  const Row rows[] = {
      {"pending at 120 s", RequestStatus::kPending, 120 * kSec, true, RequestStatus::kPending},
      {"expired after 120 s", RequestStatus::kPending, 120 * kSec + 1, true, RequestStatus::kExpired},
      {"expired kept at 360 s", RequestStatus::kPending, 360 * kSec, true, RequestStatus::kExpired},
      {"removed after 360 s", RequestStatus::kPending, 360 * kSec + 1, false, RequestStatus::kPending},
      {"approved stays approved", RequestStatus::kApproved, 300 * kSec, true, RequestStatus::kApproved},
      {"approved removed after 360 s", RequestStatus::kApproved, 360 * kSec + 1, false, RequestStatus::kPending},
  };
  for (const Row& row : rows) {
    Book book;
    book.Add(MakeRequest("r", kT0, row.added));
    std::optional<Request> got = book.Get("r", At(row.at));
    ASSERT_EQ(got.has_value(), row.found) << row.name;
    if (got) {
      EXPECT_EQ(got->status, row.status) << row.name;
    }
    EXPECT_EQ(book.Pending(At(row.at)).size(), row.status == RequestStatus::kPending && row.found ? 1u : 0u)
        << row.name;
  }
}

TEST(BookRequests, DecideOnlyAPendingRequest) {
  struct Row {
    const char* name;
    int64_t first_at;  // < 0: no first decision
    bool first_allow;
    int64_t second_at;
    const char* error;  // of the second decision; null: success
    RequestStatus status;
  };
  const Row rows[] = {
      {"approve", -1, false, 10 * kSec, nullptr, RequestStatus::kApproved},
      {"approved twice", 10 * kSec, true, 20 * kSec, "request is approved", RequestStatus::kApproved},
      {"denied twice", 10 * kSec, false, 20 * kSec, "request is denied", RequestStatus::kDenied},
      {"after 121 seconds", -1, true, 121 * kSec, "request is expired", RequestStatus::kExpired},
      {"after 361 seconds", -1, true, 361 * kSec, "no such request", RequestStatus::kPending},
  };
  for (const Row& row : rows) {
    Book book;
    book.Add(MakeRequest("r", kT0));
    Request got;
    if (row.first_at >= 0) {
      ASSERT_TRUE(book.Decide("r", row.first_allow, At(row.first_at), &got).ok()) << row.name;
    }
    Status status = book.Decide("r", true, At(row.second_at), &got);
    if (row.error == nullptr) {
      EXPECT_TRUE(status.ok()) << row.name;
    } else {
      EXPECT_EQ(status.message(), row.error) << row.name;
    }
    EXPECT_EQ(got.id, status.Is(ErrNoSuchRequest) ? "" : "r") << row.name;
    EXPECT_EQ(got.status, row.status) << row.name;
    if (got.id == "r") {
      EXPECT_EQ(book.Get("r", At(row.second_at))->status, row.status) << row.name;
    }
  }
  Book book;
  Request got = MakeRequest("stale", kT0);
  EXPECT_TRUE(book.Decide("missing", true, kT0, &got).Is(ErrNoSuchRequest));
  EXPECT_TRUE(got.id.empty());
}

TEST(BookRequests, HandsOutCopies) {
  Book book;
  book.Add(MakeRequest("r", kT0));
  std::vector<Request> pending = book.Pending(kT0);
  ASSERT_EQ(pending.size(), 1u);
  pending[0].status = RequestStatus::kDenied;
  std::optional<Request> got = book.Get("r", kT0);
  ASSERT_TRUE(got.has_value());
  got->status = RequestStatus::kApproved;
  EXPECT_EQ(book.Get("r", kT0)->status, RequestStatus::kPending);
}

// ---- Change callback --------------------------------------------------------

TEST(BookOnChange, RunsAfterTheLockIsReleased) {
  Book book;
  std::vector<std::string> seen;  // what the callback read back from the book
  int calls = 0;
  std::vector<std::thread> readers;
  book.SetOnChange([&] {
    ++calls;
    // Another thread reads the book while the callback runs; it could not
    // if the lock were still held.
    std::promise<std::string> read;
    std::future<std::string> result = read.get_future();
    readers.emplace_back([&book, read = std::move(read)]() mutable {
      std::optional<Request> r = book.Get("r", At(kSec));
      read.set_value(r ? std::string(StatusText(r->status)) : "missing");
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      seen.push_back("blocked");
      return;
    }
    seen.push_back(result.get());
    // And this thread may call in again itself.
    seen.push_back(std::to_string(book.Pending(At(kSec)).size()));
  });

  book.Add(MakeRequest("r", kT0));
  Request got;
  ASSERT_TRUE(book.Decide("r", true, At(kSec), &got).ok());
  EXPECT_FALSE(book.Decide("r", true, At(kSec), &got).ok());  // a refusal is no change
  EXPECT_FALSE(book.Decide("missing", true, At(kSec), &got).ok());
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"pending", "1", "approved", "0"}));
}

TEST(BookOnChange, UnsetIsFine) {
  Book book;
  book.Add(MakeRequest("r", kT0));
  Request got;
  EXPECT_TRUE(book.Decide("r", false, kT0, &got).ok());
  EXPECT_EQ(got.status, RequestStatus::kDenied);
}

// ---- Concurrency ------------------------------------------------------------

TEST(BookConcurrency, ManyCallersKeepAtMostThreePending) {
  Book book;
  std::atomic<int> changes{0};
  book.SetOnChange([&] { changes.fetch_add(1); });
  constexpr int kThreads = 4, kPerThread = 200;
  std::atomic<bool> over_limit{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Time now = At(i * kSec / 10);
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        book.Add(MakeRequest(id, now));
        Request got;
        (void)book.Decide(std::to_string((t + 1) % kThreads) + "-" + std::to_string(i), i % 2 == 0, now, &got);
        if (book.Pending(now).size() > Book::kMaxPending) over_limit = true;
        book.Allow("10.0.0." + std::to_string(t), now);
        book.UseCode(book.Code(now).code, now);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(over_limit);
  EXPECT_GE(changes.load(), kThreads * kPerThread);
}

// ---- JSON -------------------------------------------------------------------

TEST(RequestJson, MembersInOrderWithoutKeys) {
  Request r = MakeRequest("AbCdEfGhIjKlMnOp", Time::FromUnixNanos(1700000000500000000).WithOffset(3600));
  r.name = "Ann's <phone>";
  r.status = RequestStatus::kDenied;
  EXPECT_EQ(JsonCompact(RequestJson(r)),
            R"({"id":"AbCdEfGhIjKlMnOp","phone":"0123456789abcdef0123456789abcdef","name":"Ann's \u003cphone\u003e",)"
            R"("check":"0042","status":"denied","at":"2023-11-14T23:13:20.5+01:00","ip":"192.168.1.20"})");
  for (RequestStatus s : {RequestStatus::kPending, RequestStatus::kApproved, RequestStatus::kExpired}) {
    r.status = s;
    EXPECT_EQ(RequestJson(r)["status"], std::string(StatusText(s)));
  }
  EXPECT_EQ(StatusText(RequestStatus::kPending), "pending");
  EXPECT_EQ(StatusText(RequestStatus::kApproved), "approved");
  EXPECT_EQ(StatusText(RequestStatus::kExpired), "expired");
}

}  // namespace
}  // namespace quillora::pair
