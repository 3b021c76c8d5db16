#include "update/update.h"

#include <gcrypt.h>

#include <charconv>
#include <memory>

#include "base/json_text.h"
#include "base/random.h"
#include "base/strings.h"
#include "build_settings.h"
#include "sys/sys.h"

namespace quillora::update {
namespace {

constexpr char kInstallerPrefix[] = "QuilloraPC-Setup-";
constexpr char kTempPrefix[] = "quillora-update-";

// A decimal whole number with an optional sign; 0 for anything else,
// including a number too large to hold.
int64_t WholeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (negative) return v <= static_cast<uint64_t>(INT64_MAX) + 1 ? static_cast<int64_t>(0 - v) : 0;
  return v <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v) : 0;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::vector<std::string> SplitHosts(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view h = Trim(list.substr(0, comma), IsASCIISpace);
    if (!h.empty()) hosts.emplace_back(h);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return hosts;
}

// SHA-256 computed piece by piece.
class Sha256 {
 public:
  Sha256() {
    EnsureCrypto();
    if (gcry_md_open(&md_, GCRY_MD_SHA256, 0) != 0) md_ = nullptr;
  }
  ~Sha256() {
    if (md_ != nullptr) gcry_md_close(md_);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return md_ != nullptr; }
  void Write(std::string_view piece) { gcry_md_write(md_, piece.data(), piece.size()); }
  // 64 lowercase hexadecimal digits.
  std::string HexDigest() {
    const unsigned char* d = gcry_md_read(md_, GCRY_MD_SHA256);
    return HexLower(std::string(reinterpret_cast<const char*>(d), 32));
  }

 private:
  gcry_md_hd_t md_ = nullptr;
};

// Streams the download into the file at `path` and into `hash`. The file
// is made only for an answer with status 200.
Status Download(const Env& env, Deadline deadline, const Manifest& m, const std::string& path, Sha256* hash) {
  std::unique_ptr<sys::AppendFile> file;
  auto open = [&]() -> Status {
    Result<std::unique_ptr<sys::AppendFile>> f = sys::OpenAppendFile(path, /*truncate=*/true);
    if (!f.ok()) return f.status();
    file = std::move(f).value();
    return Status::OK();
  };
  uint64_t written = 0;
  Get g;
  g.url = m.url;
  g.timeout = kDownloadTimeout;
  g.deadline = deadline;
  g.max_bytes = kDownloadLimit;
  g.on_body = [&](std::string_view piece) -> Status {
    if (file == nullptr) {
      if (Status s = open(); !s.ok()) return s;
    }
    piece = piece.substr(0, kDownloadLimit - written);  // a longer body is cut at the limit
    written += piece.size();
    hash->Write(piece);
    return file->Append(std::string(piece));
  };
  Result<int> status = env.fetch(g);
  if (status.ok() && *status == 200 && file == nullptr) {
    if (Status s = open(); !s.ok()) return s;  // an empty installer, refused by its digest
  }
  file.reset();  // closed before anything looks at it
  if (!status.ok()) return status.status();
  if (*status != 200) return Status::Error(Sprintf("download: HTTP %d", *status));
  return Status::OK();
}

}  // namespace

Json ToJson(const Manifest& m) {
  Json j = Json::object();
  j["version"] = m.version;
  j["url"] = m.url;
  j["sha256"] = m.sha256;
  if (!m.notes.empty()) j["notes"] = m.notes;
  return j;
}

Result<Manifest> ParseManifest(std::string_view text) {
  Result<Json> j = ParseJson(text);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return Status::Error("json: the manifest is not an object");
  Manifest m;
  for (auto [name, field] : {std::pair<const char*, std::string*>{"version", &m.version},
                             {"url", &m.url},
                             {"sha256", &m.sha256},
                             {"notes", &m.notes}}) {
    if (Status s = ReadMember(*j, name, field); !s.ok()) return s;
  }
  return m;
}

Parts PartsOf(std::string_view version) {
  Parts p;
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  for (int i = 0; i < 3; i++) {
    const size_t dot = i < 2 ? version.find('.') : std::string_view::npos;
    p.n[i] = WholeNumber(Trim(version.substr(0, dot), IsASCIISpace));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return p;
}

bool Newer(std::string_view a, std::string_view b) {
  const Parts x = PartsOf(a), y = PartsOf(b);
  for (int i = 0; i < 3; i++) {
    if (x.n[i] != y.n[i]) return x.n[i] > y.n[i];
  }
  return false;
}

std::optional<std::string> HttpsHost(std::string_view url) {
  // Bytes that no URL holds unescaped make it unparseable.
  for (char c : url) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') return std::nullopt;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (!EqualFoldASCII(scheme, "https")) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::string();  // no authority: an empty host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (!IsDigit(c)) return std::nullopt;
  }
  for (char c : host) {
    if (c == '[' || c == ']' || c == '"' || c == '<' || c == '>' || c == '{' || c == '}' || c == '|' || c == '^' ||
        c == '`')
      return std::nullopt;
  }
  return std::string(host);
}

Settings Defaults() {
  Settings s;
  s.manifest_url = build::kManifestURL;
  s.hosts = SplitHosts(build::kDownloadHosts);
  s.signer = build::kSigner;
  return s;
}

Status Valid(const Manifest& m, const std::vector<std::string>& hosts) {
  const std::optional<std::string> host = HttpsHost(m.url);
  if (!host) return Status::Error("update url must be https");
  bool allowed = false;
  for (const std::string& h : hosts) allowed = allowed || h == *host;
  if (!allowed) return Status::Error("update host not allowed: " + *host);
  bool hex = m.sha256.size() == 64;
  for (char c : m.sha256) hex = hex && IsHex(c);
  if (!hex) return Status::Error("bad sha256");
  const Parts p = PartsOf(m.version);
  if ((p.n[0] == 0 && p.n[1] == 0 && p.n[2] == 0) || m.version.find_first_of("/\\") != std::string::npos) {
    return Status::Error("bad version");
  }
  return Status::OK();
}

Status Valid(const Manifest& m) { return Valid(m, Defaults().hosts); }

Result<std::optional<Manifest>> Check(const Env& env, Deadline deadline, const std::string& version) {
  std::string body;
  Get g;
  g.url = env.settings.manifest_url;
  g.headers = {{"User-Agent", "QuilloraPC/" + version}};
  g.timeout = kCheckTimeout;
  g.deadline = deadline;
  g.max_bytes = kManifestLimit;
  g.on_body = [&](std::string_view piece) -> Status {
    body.append(piece.substr(0, kManifestLimit - body.size()));
    return Status::OK();
  };
  Result<int> status = env.fetch(g);
  if (!status.ok()) return status.status();
  if (*status != 200) return Status::Error(Sprintf("update check: HTTP %d", *status));
  Result<Manifest> m = ParseManifest(body);
  if (!m.ok()) return m.status();
  if (Status s = Valid(*m, env.settings.hosts); !s.ok()) return s;
  if (!Newer(m->version, version)) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(m).value());
}

std::string SignatureCommand(const std::string& path) {
  std::string quoted;
  for (char c : path) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return "$s = Get-AuthenticodeSignature -LiteralPath '" + quoted +
         "'; \"$($s.Status)|$($s.SignerCertificate.Subject)\"";
}

Status JudgeSignature(std::string_view output, const std::string& signer) {
  const std::string_view text = Trim(output, IsASCIISpace);
  const size_t bar = text.find('|');
  const std::string_view status = text.substr(0, bar);
  const std::string_view subject = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
  if (status == "Valid" && subject.find(signer) != std::string_view::npos) return Status::OK();
  return Status::Error(Sprintf("the download isn't signed by %s (%.*s)", signer.c_str(), static_cast<int>(status.size()),
                               status.data()));
}

Result<Installed> Install(const Env& env, Deadline deadline, const Manifest& m) {
  if (Status s = Valid(m, env.settings.hosts); !s.ok()) return s;
  Result<std::string> dir = env.make_temp_dir(kTempPrefix);
  if (!dir.ok()) return dir.status();
  Installed out;
  out.path = sys::JoinPath(*dir, kInstallerPrefix + m.version + ".exe");

  Sha256 hash;
  if (!hash.ok()) return Status::Error("sha256: the crypto library refused");
  if (Status s = Download(env, deadline, m, out.path, &hash); !s.ok()) return s;
  if (!EqualFoldASCII(hash.HexDigest(), m.sha256)) {
    return Status::Error("the download doesn't match the published checksum");
  }

  Result<std::string> answer =
      env.powershell({"-NoProfile", "-NonInteractive", "-Command", SignatureCommand(out.path)}, deadline);
  if (!answer.ok()) return Status::Wrap("signature check: ", answer.status());
  if (Status s = JudgeSignature(*answer, env.settings.signer); !s.ok()) return s;

  if (Status s = env.start(out.path, {"/S", "/RELAUNCH"}); !s.ok()) return s;
  return out;
}

}  // namespace quillora::update
