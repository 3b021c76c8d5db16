// One HTTPS request through libcurl (the shared part is sys/https.cc).
//
// libcurl is loaded only while requests run, and unloaded after the last:
// it brings some twenty libraries (TLS, Kerberos, LDAP, compression) that
// would otherwise double the memory of a program that sends a request or
// two a day.
#include <curl/curl.h>
#include <dlfcn.h>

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

// The library's entry points, valid while a Lease is held.
struct Api {
  decltype(&curl_global_init) global_init;
  decltype(&curl_global_cleanup) global_cleanup;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_header) easy_header;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Holds libcurl loaded and initialised; the last lease to end unloads it.
class Lease {
 public:
  static Result<std::unique_ptr<Lease>> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (users_ == 0) {
      if (Status s = Load(); !s.ok()) return s;
    }
    ++users_;
    return std::unique_ptr<Lease>(new Lease());
  }
  ~Lease() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--users_ > 0) return;
    api_.global_cleanup();
    dlclose(handle_);
    handle_ = nullptr;
  }
  const Api& api() const { return api_; }

 private:
  Lease() = default;

  static Status Load() {
    handle_ = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return Status::Error(std::string("cannot load libcurl: ") + dlerror());
    bool all = true;
    auto find = [&](auto* fn, const char* name) {
      *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(dlsym(handle_, name));
      all = all && *fn != nullptr;
    };
    find(&api_.global_init, "curl_global_init");
    find(&api_.global_cleanup, "curl_global_cleanup");
    find(&api_.easy_init, "curl_easy_init");
    find(&api_.easy_cleanup, "curl_easy_cleanup");
    find(&api_.easy_setopt, "curl_easy_setopt");
    find(&api_.easy_getinfo, "curl_easy_getinfo");
    find(&api_.easy_perform, "curl_easy_perform");
    find(&api_.easy_strerror, "curl_easy_strerror");
    find(&api_.easy_header, "curl_easy_header");
    find(&api_.slist_append, "curl_slist_append");
    find(&api_.slist_free_all, "curl_slist_free_all");
    if (!all || api_.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      dlclose(handle_);
      handle_ = nullptr;
      return Status::Error(all ? "cannot start libcurl" : "cannot load libcurl: a function is missing (7.84 or newer needed)");
    }
    return Status::OK();
  }

  static inline std::mutex mu_;
  static inline size_t users_ = 0;
  static inline void* handle_ = nullptr;
  static inline Api api_{};
};

struct Transfer {
  const Api* api = nullptr;
  CURL* curl = nullptr;
  const internal::ChunkFn* on_chunk = nullptr;
  Status chunk_status;  // what on_chunk answered when it ended the read
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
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
  Result<std::unique_ptr<Lease>> lease = Lease::Take();
  if (!lease.ok()) return lease.status();
  const Api& api = (*lease)->api();
  auto easy_cleanup = [&api](CURL* c) { api.easy_cleanup(c); };
  std::unique_ptr<CURL, decltype(easy_cleanup)> curl(api.easy_init(), easy_cleanup);
  if (!curl) return Status::Error("cannot start libcurl");
  CURL* c = curl.get();

  auto free_all = [&api](curl_slist* l) { api.slist_free_all(l); };
  std::unique_ptr<curl_slist, decltype(free_all)> headers(nullptr, free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    if (line.find_first_of("\r\n") != std::string::npos) return Status::Error("bad header " + name);
    headers.reset(api.slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" round trip for a body.
  headers.reset(api.slist_append(headers.release(), "Expect:"));

  Transfer transfer{&api, c, &on_chunk, Status::OK()};
  char error[CURL_ERROR_SIZE] = {};
  const std::string url = FormatURL(request.url);
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // the shared part checks each hop
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string ca = TestCAFile();
  if (!ca.empty()) api.easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM: other threads run
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(left));
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   Millis(std::min<std::chrono::steady_clock::duration>(left, request.connect_timeout)));
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "POST") {
    api.easy_setopt(c, CURLOPT_POST, 1L);
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode rc = api.easy_perform(c);
  const bool stopped = rc == CURLE_WRITE_ERROR && transfer.chunk_status.Is(StopReading());
  if (rc != CURLE_OK && !stopped) {
    if (rc == CURLE_WRITE_ERROR && !transfer.chunk_status.ok()) return transfer.chunk_status;
    return Status::Error(error[0] != '\0' ? error : api.easy_strerror(rc));
  }
  HopAnswer answer;
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  char* location = nullptr;
  // Only the raw header value: the shared part resolves and checks it.
  curl_header* h = nullptr;
  if (api.easy_header(c, "Location", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h != nullptr) {
    answer.location = h->value;
  } else if (api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    answer.location = location;
  }
  return answer;
}

}  // namespace internal
}  // namespace quillora::sys
