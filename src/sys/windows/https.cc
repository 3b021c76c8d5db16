// One HTTPS request through WinHTTP (the shared part is sys/https.cc).
// WinHTTP verifies the certificate chain against the user's certificate
// store and the host name by itself; no security flag is ever relaxed.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "sys/https_internal.h"
#include "sys/https_testing.h"
#include "sys/windows/https_internal.h"
#include "sys/windows/utf16.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

// Sends a single HTTPS request with synchronous WinHTTP calls and passes the body on in chunks as
// it arrives. SendOnce opens a session, a connection and a request in that order, sets the options
// it depends on, sends, and reads until the body ends or the callback stops it. Waits are limited
// again before each stage from the time left until request.end. Certificate details travel from
// OnStatus into a SecureFailure owned by SendOnce, and WinHttpError turns them into text. The one
// process-wide state is the replaceable option setter.
struct InternetCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// The certificate problem WinHTTP reported through its callback for the
// request whose context value points here.
struct SecureFailure {
  DWORD flags = 0;
};

// Runs inside WinHTTP's calls with the request's context value, which is the address of a
// SecureFailure. The context is 0 until SendOnce has set it, hence the check. Flags are or-ed in,
// so problems reported separately add up.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD code, LPVOID info, DWORD) {
  if (code == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr) {
    reinterpret_cast<SecureFailure*>(context)->flags |= *static_cast<DWORD*>(info);
  }
}

// Several bits can be set at once and the first match wins: a certificate both expired and for
// another host is reported as expired. With none of the known bits, flags of 0 included, the
// general text is returned.
std::string CertificateProblem(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "the server's certificate has expired or is not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "the server's certificate is for another host name";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "the server's certificate is not from a trusted authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "the server's certificate was revoked";
  return "the server's certificate was refused";
}

// WinHTTP's codes have their texts in winhttp.dll, which FormatMessage does
// not search by default; the ones a user may meet are spelt out here.
Status WinHttpError(DWORD code, const SecureFailure& secure) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP passes its socket's timeout on as it is
      return Status::Error("timed out");
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return Status::Error("the server name could not be resolved");
    case ERROR_WINHTTP_CANNOT_CONNECT: return Status::Error("could not connect to the server");
    case ERROR_WINHTTP_CONNECTION_ERROR: return Status::Error("the connection was reset");
    case ERROR_WINHTTP_SECURE_FAILURE: return Status::Error(CertificateProblem(secure.flags));
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Wine's WinHTTP reports a refused certificate this way, without the
      // callback that names the problem.
      if (secure.flags != 0) return Status::Error(CertificateProblem(secure.flags));
      return Status::Error(
          "the secure connection failed: the server's certificate was refused or no common protocol was found");
    // These three codes name the problem themselves, so the text is chosen from a fixed flag and
    // does not depend on the callback having run.
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return Status::Error(CertificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID));
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return Status::Error(CertificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID));
    case ERROR_WINHTTP_SECURE_INVALID_CA: return Status::Error(CertificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA));
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return Status::Error("the server's answer is not valid HTTP");
    default: break;
  }
  // Gets the module without adding a reference, so there is nothing to free afterwards.
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  wchar_t* buffer = nullptr;
  // Looks in winhttp.dll as well as in the system's own table. FORMAT_MESSAGE_ALLOCATE_BUFFER
  // makes the call allocate the text and store its address in buffer, which is why the address of
  // the pointer is passed and LocalFree follows. Inserts are ignored because no arguments are
  // supplied for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 winhttp, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer != nullptr ? Narrow(std::wstring_view(buffer, n)) : "";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Without a text the number is still shown: code 12345 would read "WinHTTP error 12345".
  return Status::Error(text.empty() ? "WinHTTP error " + std::to_string(code) : text);
}

// The user's proxy: Windows 8.1 and later find it themselves (settings,
// WPAD, PAC); before that the static proxy of the user's settings.
Internet OpenSession() {
  Internet session(WinHttpOpen(L"QuilloraPC", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (session) return session;
  // Zeroed so that the checks at the end see null pointers if the query below fails.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie = {};
  const bool have = WinHttpGetIEProxyConfigForCurrentUser(&ie);
  if (have && ie.lpszProxy != nullptr) {
    session.reset(WinHttpOpen(L"QuilloraPC", WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy,
                              ie.lpszProxyBypass != nullptr ? ie.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0));
  } else {
    session.reset(WinHttpOpen(L"QuilloraPC", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  }
  // These strings belong to the caller and must outlive the WinHttpOpen above, which reads two of
  // them. The configuration address is not used on this path but still has to be freed.
  if (ie.lpszAutoConfigUrl) GlobalFree(ie.lpszAutoConfigUrl);
  if (ie.lpszProxy) GlobalFree(ie.lpszProxy);
  if (ie.lpszProxyBypass) GlobalFree(ie.lpszProxyBypass);
  return session;
}

// Null selects the real WinHttpSetOption. It is atomic because a test may swap it while another
// thread has a request under way.
std::atomic<internal::SetOptionFn> set_option{nullptr};

// Passes the address and size of value, so T has to be exactly the type the option expects. That
// is why callers write DWORD{...} or cast to DWORD_PTR: an argument of another width would send
// the wrong size.
template <typename T>
bool SetOption(HINTERNET h, DWORD option, T value) {
  const internal::SetOptionFn fn = set_option.load();
  return (fn != nullptr ? fn : WinHttpSetOption)(h, option, &value, sizeof value);
}

// An option the client relies on; refused, the request fails closed.
template <typename T>
Status Require(HINTERNET h, DWORD option, T value, const char* what) {
  if (SetOption(h, option, value)) return Status::OK();
  // An empty SecureFailure is enough here, as the refusal of an option says nothing about a
  // certificate.
  return Status::Wrap(std::string("cannot ") + what + ": ", WinHttpError(GetLastError(), SecureFailure()));
}

int MillisLeft(std::chrono::steady_clock::time_point end) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  // A deadline already past gives 0 rather than a negative number, and one very far off is held to
  // the largest int. Parts of a millisecond are dropped, so 0.9 ms also counts as 0.
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 0x7fffffff));
}

// Every wait of a synchronous WinHTTP call ends by `end`.
bool LimitWaits(HINTERNET h, std::chrono::steady_clock::time_point end, int connect_ms) {
  const int left = MillisLeft(end);
  // Must come before the call below, because WinHTTP takes a timeout of 0 as no limit at all.
  if (left <= 0) return false;
  // The order is resolve, connect, send, receive. With 30000 ms left and a connect limit of 10000,
  // connecting gets 10000 and the others 30000; with 4000 left, all four get 4000.
  return WinHttpSetTimeouts(h, left, std::min(left, connect_ms), left, left);
}

// Joins the headers into the one block WinHTTP takes, each line ending in CR LF. On success error
// is left alone, so the caller has to pass in a Status that is OK. No headers give an empty
// string.
std::wstring HeaderLines(const std::vector<std::pair<std::string, std::string>>& headers, Status* error) {
  std::wstring lines;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    // A line break inside a name or value would end that header and start another one, so the
    // whole request is refused.
    if (line.find_first_of("\r\n") != std::string::npos) {
      *error = Status::Error("bad header " + name);
      return {};
    }
    lines += Widen(line) + L"\r\n";
  }
  return lines;
}

std::string QueryLocation(HINTERNET request) {
  DWORD size = 0;
  // Called without a buffer just to learn the size, so failing with ERROR_INSUFFICIENT_BUFFER is
  // the expected result. A response without the header fails with another code and gives "".
  WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 64 * 1024) return "";
  // Sizes are in bytes. The first includes the null and the second does not: "/next" asks for 12
  // bytes, so 6 units, and then reports 10, which trims the string to 5.
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return "";
  }
  value.resize(size / sizeof(wchar_t));
  return Narrow(value);
}

}  // namespace

namespace testing {
// Does nothing here, because WinHTTP takes its authorities from the certificate store and not from
// a file.
void UseTestCAFile(const std::string&) {}
}  // namespace testing

namespace internal {

// Passing null brings the real function back.
void SetOptionForTesting(SetOptionFn fn) { set_option.store(fn); }

Result<HopAnswer> SendOnce(const HopRequest& request, const ChunkFn& on_chunk) {
  // Declared before the handles and so destroyed after them: the request keeps its address as
  // context and may still use it until it is closed.
  SecureFailure secure;
  // Reads the thread's last error when called, so it has to come straight after the call that
  // failed.
  const auto failed = [&secure] { return WinHttpError(GetLastError(), secure); };
  const int connect_ms = static_cast<int>(std::min<int64_t>(request.connect_timeout.count(), 0x7fffffff));

  Internet session = OpenSession();
  if (!session) return failed();
  // TLS 1.3 where the system has it; systems without it refuse the flag.
  if (!SetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                 DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3})) {
    // The pair of versions was refused, so TLS 1.2 alone is asked for. If that is refused as well
    // the request ends here, instead of going on with the system's default versions.
    if (Status s = Require(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2},
                           "limit TLS to 1.2 and later");
        !s.ok()) {
      return s;
    }
  }
  // Set on the session first, so that the handles opened from it start with these limits.
  if (!LimitWaits(session.get(), request.end, connect_ms)) return Status::Error("timed out");
  Internet connection(
      WinHttpConnect(session.get(), Widen(request.url.host).c_str(), static_cast<INTERNET_PORT>(request.url.port), 0));
  if (!connection) return failed();
  // The two escape flags make WinHTTP send the target as given; otherwise it could encode
  // characters in it again.
  Internet req(WinHttpOpenRequest(connection.get(), Widen(request.method).c_str(), Widen(request.url.target).c_str(),
                                  nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE |
                                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!req) return failed();
  // The shared part checks each hop; WinHTTP must not follow one itself.
  if (Status s = Require(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, DWORD{WINHTTP_OPTION_REDIRECT_POLICY_NEVER},
                         "turn off automatic redirects");
      !s.ok()) {
    return s;
  }
  // Keeps WinHTTP from storing cookies or adding them by itself; a Cookie header could then come
  // only from request.headers.
  if (Status s = Require(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, DWORD{WINHTTP_DISABLE_COOKIES}, "turn off cookies");
      !s.ok()) {
    return s;
  }
  // Only for the text of a certificate error.
  if (WinHttpSetStatusCallback(req.get(), OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return failed();
  }
  // Gives OnStatus the address of secure. This has to precede sending, since the certificate is
  // checked while the connection is being made.
  if (Status s = Require(req.get(), WINHTTP_OPTION_CONTEXT_VALUE, reinterpret_cast<DWORD_PTR>(&secure),
                         "set the request's context");
      !s.ok()) {
    return s;
  }

  Status header_error;
  const std::wstring headers = HeaderLines(request.headers, &header_error);
  if (!header_error.ok()) return header_error;
  // Checked before the cast below, which would silently cut a larger size down to 32 bits.
  if (request.body.size() > 0x7fffffff) return Status::Error("the body to send is too large");
  const DWORD body_size = static_cast<DWORD>(request.body.size());
  if (!LimitWaits(req.get(), request.end, connect_ms)) return Status::Error("timed out");
  // A header length of -1 tells WinHTTP to measure the null-terminated text itself. The body
  // length is given twice, as the part sent now and as the total, so the whole body goes out in
  // this call. The const_cast is there because the parameter is not const.
  if (!WinHttpSendRequest(req.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L),
                          body_size ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA, body_size,
                          body_size, 0)) {
    return failed();
  }
  // Waits for the response headers; status and Location cannot be queried before it succeeds.
  if (!WinHttpReceiveResponse(req.get(), nullptr)) return failed();

  HopAnswer answer;
  DWORD status = 0, size = sizeof status;
  // WINHTTP_QUERY_FLAG_NUMBER returns the status as a DWORD instead of text, so it fits straight
  // into status.
  if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed();
  }
  answer.status = static_cast<int>(status);
  // Stays empty when there is no Location header; that is not an error here.
  answer.location = QueryLocation(req.get());

  // One buffer serves every read, so the view handed to on_chunk is valid only during that call
  // and has to be copied to be kept.
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    // Renewed before each read, so a server sending a little at a time cannot stretch the request
    // past its end by restarting the wait.
    if (!LimitWaits(req.get(), request.end, connect_ms)) return Status::Error("timed out");
    DWORD got = 0;
    if (!WinHttpReadData(req.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) return failed();
    // Success with zero bytes marks the end of the body. For an empty body this comes first and
    // on_chunk is not called.
    if (got == 0) break;
    const Status s = on_chunk(answer.status, std::string_view(buffer.data(), got));
    // StopReading is the callback's way to say it has enough: the answer is still returned as a
    // success. Another error drops the answer and goes to the caller.
    if (s.Is(StopReading())) break;
    if (!s.ok()) return s;
  }
  return answer;
}

}  // namespace internal
}  // namespace quillora::sys
