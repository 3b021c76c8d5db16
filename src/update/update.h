// Self-update: the published update description (the manifest), its
// validation, the version order, the check for a newer version and the
// installation of one.
//
// The manifest is fetched over HTTPS from the maker's web site. Install
// downloads the installer into a fresh folder under the temporary
// directory, hashing it in the same pass, and starts it only when its
// SHA-256 equals the published one and Windows reports a valid code
// signature by the expected signer. Downloaded code is never started
// unchecked.
//
// Thread safety: every function may be called from any thread; none keeps
// state. An Env is read only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "base/status.h"

namespace quillora::update {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A published version, as the maker's web site describes it.
struct Manifest {
  std::string version;  // "version": three dot-separated numbers, optional leading "v"
  std::string url;      // "url": where the installer is, HTTPS on an allowed host
  std::string sha256;   // "sha256": 64 hexadecimal digits, either case
  std::string notes;    // "notes": for the user; left out of the JSON when empty
};
// The manifest as JSON, members in the order above.
Json ToJson(const Manifest& m);
// Reads one JSON object into a manifest. Members are found by name without
// regard to case; unknown members are ignored. Errors: not JSON, not an
// object, a member that is not a text.
Result<Manifest> ParseManifest(std::string_view text);

// The three numbers of a version text: one leading "v" dropped, split at
// "." into at most three pieces (the third keeps further dots), each piece
// trimmed and read as a decimal whole number; anything else, and a missing
// piece, counts as 0.
struct Parts {
  int64_t n[3] = {0, 0, 0};
};
Parts PartsOf(std::string_view version);
// True when `a` is a later version than `b`; equal versions are not newer.
bool Newer(std::string_view a, std::string_view b);

// The build settings this component reads; Defaults() gives the ones the
// program was built with.
struct Settings {
  std::string manifest_url;        // HTTPS address of the manifest
  std::vector<std::string> hosts;  // the allowed download hosts, compared exactly
  std::string signer;              // the signing certificate's subject names it as O= or CN=
};
Settings Defaults();

// Checks a manifest, stopping at the first failure:
//   "update url must be https"        the URL does not parse as the HTTPS
//                                     client reads addresses (sys::ParseURL:
//                                     no "user@", host in lower case), or
//                                     is not https
//   "update host not allowed: <host>" its host is not an allowed host
//   "bad sha256"                      not exactly 64 hexadecimal digits
//   "bad version"                     not one to three dot-separated numbers of
//                                     at most 9 digits after an optional
//                                     "v", or 0.0.0
Status Valid(const Manifest& m, const std::vector<std::string>& hosts);
Status Valid(const Manifest& m);  // with the build's hosts

// ---- What Check and Install need from the system ------------------------

// One GET request whose answer's body is streamed to the caller.
struct Get {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{0};  // the client's own limit for the whole request
  Deadline deadline = Deadline::max();   // the caller's limit
  uint64_t max_bytes = 0;                // the body is cut after this many bytes
  // Called with each piece of a 2xx answer's body, in order; the body of
  // any other answer is not read. An error ends the request and is
  // returned by the fetch.
  std::function<Status(std::string_view piece)> on_body;
};

struct Env {
  Settings settings;
  // Runs a GET and gives the answer's status code. Transport failures are
  // returned with the system's text. Redirects are followed only to https
  // addresses on the allowed hosts (or the manifest's host).
  std::function<Result<int>(const Get&)> fetch;
  // Makes a new, uniquely named, owner-only folder "<prefix><random>" under
  // the temporary directory and gives its path.
  std::function<Result<std::string>(const std::string& prefix)> make_temp_dir;
  // Runs PowerShell hidden (no window, no console) with `args` and the
  // variables `env` added to its environment, ended when `deadline` passes;
  // gives its standard output. An exit with an error is an error.
  std::function<Result<std::string>(const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& env, Deadline deadline)>
      powershell;
  // Starts `exe` with `args` as a new process without waiting for it.
  std::function<Status(const std::string& exe, const std::vector<std::string>& args)> start;
};
// The real system with the build's settings.
Env SystemEnv();

// Limits.
inline constexpr uint64_t kManifestLimit = 65536;
inline constexpr uint64_t kDownloadLimit = 200ull * 1024 * 1024;
inline constexpr std::chrono::seconds kCheckTimeout{20};
inline constexpr std::chrono::minutes kDownloadTimeout{10};

// Fetches the manifest (User-Agent "QuilloraPC/<running version>") and
// gives it when it is valid and newer than the running version; none when
// it is not newer. Errors: the transport's, "update check: HTTP <status>"
// for a status other than 200, a decoding error, Valid's.
Result<std::optional<Manifest>> Check(const Env& env, Deadline deadline, const std::string& version);

// The environment variable that hands the installer's path to PowerShell.
inline constexpr char kInstallerVariable[] = "QUILLORA_INSTALLER";
// The PowerShell command that prints "<status>|<signer subject>" of the
// Authenticode signature of the file named by $env:QUILLORA_INSTALLER. The
// path is data, never script text: no character in it can end a quote.
std::string SignatureCommand();

// One attribute of a certificate subject ("CN=Oakhollow LLC").
struct Attribute {
  std::string type;   // as written: "CN", "O", "OID.1.2.3"
  std::string value;  // quotes and escapes undone
};
// The attributes of a distinguished name as Windows writes a certificate's
// subject ("CN=a, O=\"b, c\"", quotes inside quotes doubled), also with
// backslash escapes, ";" between names and "+" inside one. None when it is
// malformed (an unclosed quote, a name without "=").
std::optional<std::vector<Attribute>> SubjectAttributes(std::string_view subject);

// Judges PowerShell's answer to SignatureCommand: success only for the
// status "Valid" with an "O" or "CN" attribute of the subject exactly equal
// to `signer` (letter case counts); else "the download isn't signed by
// <signer> (<status>)".
Status JudgeSignature(std::string_view output, const std::string& signer);

// What Install downloaded and started.
struct Installed {
  std::string path;  // the installer file
};
// Validates `m`, downloads its installer into a new owner-only folder
// "quillora-update-<random>" under the temporary directory as
// "QuilloraPC-Setup-<version>.exe" (at most 200 MiB), holds it (see
// sys::HeldFile) from its creation until the installer has started,
// compares the digest of the held file, checks the code signature and
// starts the installer with "/S /RELAUNCH" without waiting for it. The
// folder and file stay in place. Errors, besides Valid's and the system's
// own:
//   "download: HTTP <status>"                              status not 200
//   "the download doesn't match the published checksum"
//   "signature check: <cause>"                             PowerShell failed
//   "the download isn't signed by <signer> (<status>)"
// Nothing is started on any error.
Result<Installed> Install(const Env& env, Deadline deadline, const Manifest& m);

}  // namespace quillora::update
