// One HTTPS request through libcurl (the shared part is sys/https.cc).
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "sys/https_internal.h"
#include "sys/https_testing.h"

namespace quillora::sys {
namespace {

std::mutex test_ca_mu;
std::string test_ca_file;  // empty: the system's bundle

std::string TestCAFile() {
  std::lock_guard<std::mutex> lock(test_ca_mu);
  return test_ca_file;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFreer {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* curl = nullptr;
  const internal::ChunkFn* on_chunk = nullptr;
  Status chunk_status;  // what on_chunk answered when it ended the read
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const Status s = (*t->on_chunk)(static_cast<int>(status), std::string_view(data, size * count));
  if (s.ok()) return size * count;
  t->chunk_status = s;
  return CURL_WRITEFUNC_ERROR;
}

long Millis(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, 0x7fffffff));
}

}  // namespace

namespace testing {
void UseTestCAFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(test_ca_mu);
  test_ca_file = path;
}
}  // namespace testing

namespace internal {

Result<HopAnswer> SendOnce(const HopRequest& request, const ChunkFn& on_chunk) {
  const auto left = request.end - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return Status::Error("timed out");
  InitCurlOnce();
  std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
  if (!curl) return Status::Error("cannot start libcurl");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, ListFreer> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    if (line.find_first_of("\r\n") != std::string::npos) return Status::Error("bad header " + name);
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" round trip for a body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Transfer transfer{c, &on_chunk, Status::OK()};
  char error[CURL_ERROR_SIZE] = {};
  const std::string url = FormatURL(request.url);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // the shared part checks each hop
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string ca = TestCAFile();
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM: other threads run
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(left));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   Millis(std::min<std::chrono::steady_clock::duration>(left, request.connect_timeout)));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode rc = curl_easy_perform(c);
  const bool stopped = rc == CURLE_WRITE_ERROR && transfer.chunk_status.Is(StopReading());
  if (rc != CURLE_OK && !stopped) {
    if (rc == CURLE_WRITE_ERROR && !transfer.chunk_status.ok()) return transfer.chunk_status;
    return Status::Error(error[0] != '\0' ? error : curl_easy_strerror(rc));
  }
  HopAnswer answer;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  char* location = nullptr;
  // Only the raw header value: the shared part resolves and checks it.
  curl_header* h = nullptr;
  if (curl_easy_header(c, "Location", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h != nullptr) {
    answer.location = h->value;
  } else if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    answer.location = location;
  }
  return answer;
}

}  // namespace internal
}  // namespace quillora::sys
