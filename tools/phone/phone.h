// A phone simulator: pairs with Quillora for PC the way the phone app does
// and sends signed scans, status queries and unpair requests over the
// phone API, so that the PC side can be tried and tested without a phone.
//
// The simulator keeps its identity and its pairing in a state file: its
// P-256 private key, its phone ID, its name, the PC's address, ID and public
// key, the per-phone key, and the last request time it signed. The file is
// rewritten whole (owner-only) whenever any of these change, and before
// every signed request, so that request times keep increasing across runs.
//
// Every answer of the PC is written to the output stream as it arrives,
// one line each: "<METHOD> <path> -> <status> <body>". Keys are never
// written there.
//
// Thread safety: a Simulator is used by one thread at a time; the free
// functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace quillora::phone {

// ---- State file --------------------------------------------------------------

struct State {
  std::string key;       // the phone's private key, pair::EncodeKey
  std::string phone_id;  // 32 lowercase hexadecimal digits
  std::string name;
  std::string pc_host;   // "host:port" of the paired PC
  std::string pc_id;
  std::string pc_key;    // the PC's public key text from /api/hello
  std::string pair_key;  // the per-phone key, unpadded base64url
  int64_t last_time = 0; // the last X-QL-Time sent, Unix milliseconds

  bool HasIdentity() const { return !key.empty() && !phone_id.empty(); }
  bool Paired() const { return !pc_host.empty() && !pair_key.empty(); }
};

// Reads a state file. A missing file is an empty State (no identity, not
// paired). Errors: "state file <path>: <reason>" when the file cannot be
// read or holds something that is not a state this program wrote (bad
// JSON, a key that does not decode, a malformed phone ID).
Result<State> LoadState(const std::string& path);

// Writes `state` to `path` whole, owner read/write only.
Status SaveState(const std::string& path, const State& state);

// ---- Addresses and links -------------------------------------------------------

struct HostPort {
  std::string host;
  uint16_t port = 0;
  std::string Text() const { return host + ":" + std::to_string(port); }
};

// "host:port" with a non-empty host and a port in 1..65535. Errors name the
// text.
Result<HostPort> ParseHostPort(std::string_view text);

// The parameters of a pair link ("https://.../pc/pair/#c=...&f=...&h=...&n=...").
struct PairLink {
  std::string code;         // c
  std::string fingerprint;  // f
  std::string host;         // h, "address:port"
  std::string name;         // n
};

// Reads the form-encoded parameters after the first "#". Errors: no "#", a
// bad percent escape, or a missing or empty c, f or h.
Result<PairLink> ParsePairLink(std::string_view link);

// ---- Scans ---------------------------------------------------------------------

struct Step {
  std::string t;  // "text", "tab" or "enter"
  std::string v;  // text steps only
};

struct Scan {
  std::string id;
  std::string code;
  std::string format;                     // left out of the body when empty
  std::vector<Step> steps;                // left out when empty and no raw steps
  std::optional<std::string> raw_steps;   // JSON text sent as "steps" instead
};

// The body of POST /api/scan: {"id","code","format","steps":[{"t","v"}]},
// "format" and "steps" left out when empty, "v" left out when empty.
// Errors: raw steps that are not JSON.
Result<std::string> ScanBody(const Scan& scan);

// ---- The simulator -------------------------------------------------------------

// What a run needs from outside; tests replace the clock and the waiting.
struct Env {
  std::string state_path = "quillora-phone.json";
  std::ostream* out = nullptr;             // the PC's answers; REQUIRED
  std::function<int64_t()> now_ms;         // Unix milliseconds; the system clock when empty
  std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds request_timeout{10000};
};

class Simulator {
 public:
  explicit Simulator(Env env);

  // Pairs by a scanned pair link: GET /api/hello at the link's address,
  // refuses when the PC key's fingerprint differs from the link's or the
  // PC ID does not belong to the key, then POST /api/pair with the link's
  // code. On "approved" the pairing is stored. Makes the phone's identity
  // on first use.
  Status PairByLink(std::string_view link, const std::string& name);

  // Pairs by address with the user's approval on the PC: hello, then
  // POST /api/pair without a code, writes "check number: NNNN" (refusing
  // when the PC's number differs from the phone's), then polls
  // /api/pair/{id} every poll interval until the request is approved
  // (stored), denied, expired or `timeout` has passed. A poll answer is
  // written when it differs from the previous one.
  Status PairByApproval(const HostPort& pc, const std::string& name, std::chrono::milliseconds timeout);

  // Signed requests; each fails when not paired, when the request fails,
  // or when the PC answers other than 2xx (the answer's "error" is the
  // message). UnpairPC forgets the pairing when the PC accepted it.
  Status SendScan(const Scan& scan);
  Status QueryStatus();
  Status UnpairPC();

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  Result<State> Load();
  Status EnsureIdentity(State* state, const std::string& name);
  struct Hello {
    std::string pc_id;
    std::string pc_key;
    std::string key_bytes;
  };
  Result<Hello> GetHello(const HostPort& pc);
  Result<Answer> Call(const HostPort& pc, const std::string& method, const std::string& path,
                      const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers,
                      bool print = true);
  Result<Answer> Signed(State* state, const std::string& path, const std::string& body);
  int64_t NowMs() const;

  Env env_;
};

// ---- Command line ----------------------------------------------------------------

// Exit codes of Run.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // a request failed or the PC refused
inline constexpr int kExitUsage = 2;

// The usage text of --help.
std::string UsageText();

// Runs one command line (the arguments after the program name). Answers go
// to env.out, error messages and usage errors to `err`. "--state FILE"
// replaces env.state_path.
int Run(const std::vector<std::string>& args, Env env, std::ostream& err);

}  // namespace quillora::phone
