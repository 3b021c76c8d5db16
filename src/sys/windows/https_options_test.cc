// The WinHTTP options the client relies on: one that the system refuses
// fails the request before anything is sent.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "sys/https.h"
#include "sys/windows/https_internal.h"

namespace quillora::sys {
namespace {

std::atomic<DWORD> refused_option{0};
std::atomic<DWORD> refused_value{0};  // 0: any value of it

BOOL RefuseOne(HINTERNET h, DWORD option, LPVOID buffer, DWORD length) {
  if (option == refused_option.load() &&
      (refused_value.load() == 0 || (length == sizeof(DWORD) && *static_cast<DWORD*>(buffer) == refused_value.load()))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return WinHttpSetOption(h, option, buffer, length);
}

class WinHttpOptions : public ::testing::Test {
 protected:
  void SetUp() override { internal::SetOptionForTesting(RefuseOne); }
  void TearDown() override { internal::SetOptionForTesting(nullptr); }

  // Nothing listens on port 9: a request that gets as far as connecting
  // fails with "could not connect to the server".
  static std::string Fetch(DWORD option, DWORD value = 0) {
    refused_option = option;
    refused_value = value;
    HttpsRequest r;
    r.url = "https://127.0.0.1:9/x";
    r.timeout = std::chrono::seconds(20);
    Result<HttpsResponse> answer = HttpsFetch(r);
    return answer.ok() ? "answered " + std::to_string(answer->status) : answer.status().message();
  }
};

TEST_F(WinHttpOptions, ARefusedOptionFailsTheRequestClosed) {
  const std::string prefix = "GET https://127.0.0.1:9/x: ";
  EXPECT_EQ(Fetch(WINHTTP_OPTION_REDIRECT_POLICY).rfind(prefix + "cannot turn off automatic redirects: ", 0), 0u)
      << Fetch(WINHTTP_OPTION_REDIRECT_POLICY);
  EXPECT_EQ(Fetch(WINHTTP_OPTION_SECURE_PROTOCOLS).rfind(prefix + "cannot limit TLS to 1.2 and later: ", 0), 0u)
      << Fetch(WINHTTP_OPTION_SECURE_PROTOCOLS);
  EXPECT_EQ(Fetch(WINHTTP_OPTION_DISABLE_FEATURE).rfind(prefix + "cannot turn off cookies: ", 0), 0u)
      << Fetch(WINHTTP_OPTION_DISABLE_FEATURE);
  EXPECT_EQ(Fetch(WINHTTP_OPTION_CONTEXT_VALUE).rfind(prefix + "cannot set the request's context: ", 0), 0u)
      << Fetch(WINHTTP_OPTION_CONTEXT_VALUE);
}

TEST_F(WinHttpOptions, ASystemWithoutTls13StillConnectsWithTls12) {
  const DWORD with_13 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  EXPECT_EQ(Fetch(WINHTTP_OPTION_SECURE_PROTOCOLS, with_13), "GET https://127.0.0.1:9/x: could not connect to the server");
  EXPECT_EQ(Fetch(0), "GET https://127.0.0.1:9/x: could not connect to the server");
}

}  // namespace
}  // namespace quillora::sys
