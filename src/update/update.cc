#include "update/update.h"

#include <gcrypt.h>

#include <charconv>
#include <memory>

#include "base/json_text.h"
#include "base/random.h"
#include "base/strings.h"
#include "build_settings.h"
#include "sys/child_process.h"
#include "sys/https.h"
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// The version text becomes part of a file name and of what the user reads:
// only what the version order reads without guessing, one to three numbers
// of at most 9 digits after an optional "v".
bool VersionForm(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  int numbers = 0;
  for (;;) {
    size_t digits = 0;
    while (digits < v.size() && IsDigit(v[digits])) ++digits;
    if (digits == 0 || digits > 9 || ++numbers > 3) return false;
    v.remove_prefix(digits);
    if (v.empty()) return true;
    if (v.front() != '.') return false;
    v.remove_prefix(1);
  }
}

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

// Streams the download into a new held file at `path`, made only for an
// answer with status 200.
Result<std::unique_ptr<sys::HeldFile>> Download(const Env& env, Deadline deadline, const Manifest& m,
                                                const std::string& path) {
  std::unique_ptr<sys::HeldFile> file;
  const auto create = [&]() -> Status {
    Result<std::unique_ptr<sys::HeldFile>> made = sys::HeldFile::Create(path);
    if (!made.ok()) return made.status();
    file = std::move(made).value();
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
      if (Status s = create(); !s.ok()) return s;
    }
    piece = piece.substr(0, kDownloadLimit - written);  // a longer body is cut at the limit
    written += piece.size();
    return file->Write(piece);
  };
  Result<int> status = env.fetch(g);
  if (!status.ok()) return status.status();
  if (*status != 200) return Status::Error(Sprintf("download: HTTP %d", *status));
  if (file == nullptr) {
    if (Status s = create(); !s.ok()) return s;  // an empty installer, refused by its digest
  }
  if (Status s = file->Seal(); !s.ok()) return s;
  return file;
}

// The digest of the file as it is held: the bytes that will start.
Result<std::string> DigestOf(sys::HeldFile* file) {
  Sha256 hash;
  if (!hash.ok()) return Status::Error("sha256: the crypto library refused");
  if (Status s = file->Read([&hash](std::string_view piece) {
        hash.Write(piece);
        return Status::OK();
      });
      !s.ok()) {
    return s;
  }
  return hash.HexDigest();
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

Settings Defaults() {
  Settings s;
  s.manifest_url = build::kManifestURL;
  s.hosts = SplitHosts(build::kDownloadHosts);
  s.signer = build::kSigner;
  return s;
}

Status Valid(const Manifest& m, const std::vector<std::string>& hosts) {
  // The one parser that the download itself uses, so that the host judged
  // here is the host asked.
  const Result<sys::URL> url = sys::ParseURL(m.url);
  if (!url.ok() || url->scheme != "https") return Status::Error("update url must be https");
  bool allowed = false;
  for (const std::string& h : hosts) allowed = allowed || h == url->host;
  if (!allowed) return Status::Error("update host not allowed: " + url->host);
  bool hex = m.sha256.size() == 64;
  for (char c : m.sha256) hex = hex && IsHex(c);
  if (!hex) return Status::Error("bad sha256");
  if (!VersionForm(m.version)) return Status::Error("bad version");
  const Parts p = PartsOf(m.version);
  if (p.n[0] == 0 && p.n[1] == 0 && p.n[2] == 0) return Status::Error("bad version");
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

std::string SignatureCommand() {
  return std::string("$s = Get-AuthenticodeSignature -LiteralPath $env:") + kInstallerVariable +
         "; \"$($s.Status)|$($s.SignerCertificate.Subject)\"";
}

std::optional<std::vector<Attribute>> SubjectAttributes(std::string_view subject) {
  std::vector<Attribute> out;
  std::string_view s = subject;
  const auto skip_blanks = [&s] {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  };
  const auto is_separator = [](char c) { return c == ',' || c == ';' || c == '+'; };
  skip_blanks();
  if (s.empty()) return out;
  for (;;) {
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    Attribute a;
    a.type = std::string(Trim(s.substr(0, eq), IsASCIISpace));
    if (a.type.empty() || a.type.find_first_of(",;+\"") != std::string::npos) return std::nullopt;
    s.remove_prefix(eq + 1);
    skip_blanks();
    if (!s.empty() && s.front() == '"') {
      // Quoted: "" (as Windows writes it) or \" stands for one quote.
      s.remove_prefix(1);
      for (;;) {
        if (s.empty()) return std::nullopt;
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '\\' && !s.empty()) {
          a.value += s.front();
          s.remove_prefix(1);
        } else if (c == '"' && !s.empty() && s.front() == '"') {
          a.value += '"';
          s.remove_prefix(1);
        } else if (c == '"') {
          break;
        } else {
          a.value += c;
        }
      }
      skip_blanks();
      if (!s.empty() && !is_separator(s.front())) return std::nullopt;
    } else {
      // Unquoted: a backslash takes the next character, or two hexadecimal
      // digits for one byte; blanks at the end are not part of the value.
      size_t kept = 0;  // length of the value up to its last escaped or non-blank character
      while (!s.empty() && !is_separator(s.front())) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') return std::nullopt;
        if (c == '\\') {
          if (s.empty()) return std::nullopt;
          if (s.size() >= 2 && IsHex(s[0]) && IsHex(s[1])) {
            a.value += static_cast<char>(HexValue(s[0]) * 16 + HexValue(s[1]));
            s.remove_prefix(2);
          } else {
            a.value += s.front();
            s.remove_prefix(1);
          }
          kept = a.value.size();
        } else {
          a.value += c;
          if (c != ' ') kept = a.value.size();
        }
      }
      a.value.resize(kept);
    }
    out.push_back(std::move(a));
    if (s.empty()) return out;
    s.remove_prefix(1);  // the separator
    skip_blanks();
    if (s.empty()) return std::nullopt;
  }
}

Status JudgeSignature(std::string_view output, const std::string& signer) {
  const std::string_view text = Trim(output, IsASCIISpace);
  const size_t bar = text.find('|');
  const std::string_view status = text.substr(0, bar);
  const std::string_view subject = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
  bool named = false;
  if (const std::optional<std::vector<Attribute>> attributes = SubjectAttributes(subject)) {
    for (const Attribute& a : *attributes) {
      named = named || ((EqualFoldASCII(a.type, "O") || EqualFoldASCII(a.type, "CN")) && a.value == signer);
    }
  }
  if (status == "Valid" && named) return Status::OK();
  return Status::Error(Sprintf("the download isn't signed by %s (%.*s)", signer.c_str(), static_cast<int>(status.size()),
                               status.data()));
}

Result<Installed> Install(const Env& env, Deadline deadline, const Manifest& m) {
  if (Status s = Valid(m, env.settings.hosts); !s.ok()) return s;
  Result<std::string> dir = env.make_temp_dir(kTempPrefix);
  if (!dir.ok()) return dir.status();
  Installed out;
  out.path = sys::JoinPath(*dir, kInstallerPrefix + m.version + ".exe");
  // Held from its creation until the installer has started.
  Result<std::unique_ptr<sys::HeldFile>> file = Download(env, deadline, m, out.path);
  if (!file.ok()) return file.status();
  Result<std::string> digest = DigestOf(file->get());
  if (!digest.ok()) return digest.status();
  if (!EqualFoldASCII(*digest, m.sha256)) return Status::Error("the download doesn't match the published checksum");

  Result<std::string> answer = env.powershell({"-NoProfile", "-NonInteractive", "-Command", SignatureCommand()},
                                              {{kInstallerVariable, out.path}}, deadline);
  if (!answer.ok()) return Status::Wrap("signature check: ", answer.status());
  if (Status s = JudgeSignature(*answer, env.settings.signer); !s.ok()) return s;

  if (Status s = env.start(out.path, {"/S", "/RELAUNCH"}); !s.ok()) return s;
  return out;
}

}  // namespace quillora::update
