#include "update/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json_text.h"
#include "base/random.h"
#include "base/testing.h"
#include "sys/sys.h"

namespace quillora::update {
namespace {

using quillora::testing::Exists;
using quillora::testing::ReadAll;
using quillora::testing::TempDir;

TEST(Versions, PartsAndOrder) {
  struct Case {
    const char* text;
    Parts want;
  };
  const Case parts_cases[] = {
      {"1.0.0", {{1, 0, 0}}},      {"v1.1", {{1, 1, 0}}},       {"2", {{2, 0, 0}}},
      {" 1 . 2 .3 ", {{1, 2, 3}}}, {"1.2.3.4", {{1, 2, 0}}},    {"V1.2.3", {{0, 2, 3}}},
      {"vv1.2", {{0, 2, 0}}},      {"abc", {{0, 0, 0}}},        {"", {{0, 0, 0}}},
      {"1.x.3", {{1, 0, 3}}},      {"1.10.0", {{1, 10, 0}}},    {"99999999999999999999.1", {{0, 1, 0}}},
      {"1.2-beta", {{1, 0, 0}}},   {"+3.-1", {{3, -1, 0}}},
  };
  for (const Case& c : parts_cases) {
    const Parts got = PartsOf(c.text);
    EXPECT_EQ(std::vector<int64_t>(got.n, got.n + 3), std::vector<int64_t>(c.want.n, c.want.n + 3)) << c.text;
  }

  struct Order {
    const char* a;
    const char* b;
    bool newer;
  };
  const Order order[] = {
      {"1.0.0", "1.0.0", false}, {"1.0.1", "1.0.0", true}, {"v1.1", "1.0.0", true},  {"2", "1.0.0", true},
      {"0.9.9", "1.0.0", false}, {"1.10.0", "1.9.0", true}, {"1.9.0", "1.10.0", false}, {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},   {"abc", "1.0.0", false},  {"1.0.0", "abc", true},
  };
  for (const Order& o : order) EXPECT_EQ(Newer(o.a, o.b), o.newer) << o.a << " vs " << o.b;
}

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // of "test"

Manifest Make(const std::string& version, const std::string& url, const std::string& sha = kDigest) {
  return Manifest{version, url, sha, ""};
}

TEST(Manifest, Valid) {
  struct Case {
    Manifest m;
    const char* error;  // empty: valid
  };
  const std::string ok_url = "https://quillora.example/d/QuilloraPC-Setup-1.0.1.exe";
  const Case cases[] = {
      {Make("1.0.1", ok_url), ""},
      {Make("1.0.1", "HTTPS://www.quillora.example/x.exe"), ""},
      {Make("1.0.1", "https://github.com:443/o/r/releases/download/v1/x.exe"), ""},
      {Make("1.0.1", "https://objects.githubusercontent.com/x"), ""},
      {Make("1.0.1", "https://release-assets.githubusercontent.com/x?sig=1#f"), ""},
      {Make("1.0.1", ok_url, "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"), ""},
      {Make("1.0.1", "http://quillora.example/x.exe"), "update url must be https"},
      {Make("1.0.1", "http://evil.example/x.exe"), "update url must be https"},
      {Make("1.0.1", "ftp://quillora.example/x.exe"), "update url must be https"},
      {Make("1.0.1", ""), "update url must be https"},
      {Make("1.0.1", "quillora.example/x.exe"), "update url must be https"},
      {Make("1.0.1", "https://quillora.example/a b.exe"), "update url must be https"},
      {Make("1.0.1", "https://quillora.example\\@evil.example/"), "update url must be https"},
      {Make("1.0.1", "https://quillora.example:80x/x.exe"), "update url must be https"},
      {Make("1.0.1", "https://evil.example/x.exe"), "update host not allowed: evil.example"},
      {Make("1.0.1", "https://evil.example:8443/x.exe"), "update host not allowed: evil.example"},
      // User information is refused, as the download refuses it: whose host
      // would it be?
      {Make("1.0.1", "https://quillora.example@evil.example/x.exe"), "update url must be https"},
      {Make("1.0.1", "https://user@quillora.example/x.exe"), "update url must be https"},
      {Make("1.0.1", "https://evil.example#@quillora.example"), "update host not allowed: evil.example"},
      // Host names are compared as the download asks for them: in lower case.
      {Make("1.0.1", "https://QUILLORA.example/x.exe"), ""},
      {Make("1.0.1", "https://EVIL.example/x.exe"), "update host not allowed: evil.example"},
      {Make("1.0.1", "https://quillora.example:0/x.exe"), "update url must be https"},
      {Make("1.0.1", "https://quillora.example.evil.example/"), "update host not allowed: quillora.example.evil.example"},
      {Make("1.0.1", "https:///x.exe"), "update url must be https"},
      {Make("1.0.1", ok_url, kDigest.substr(1)), "bad sha256"},
      {Make("1.0.1", ok_url, "g" + kDigest.substr(1)), "bad sha256"},
      {Make("1.0.1", ok_url, kDigest + "0"), "bad sha256"},
      {Make("1.0.1", ok_url, ""), "bad sha256"},
      {Make("abc", ok_url), "bad version"},
      {Make("0.0.0", ok_url), "bad version"},
      {Make("v0", ok_url), "bad version"},
      {Make("1.0.1/..", ok_url), "bad version"},
      {Make("1.0.1\\..\\x", ok_url), "bad version"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Valid(c.m).message(), c.error) << c.m.url << " " << c.m.sha256 << " " << c.m.version;
  }
}

TEST(Manifest, VersionIsOnlyWhatTheOrderReads) {
  const std::string url = "https://quillora.example/d/setup.exe";
  for (const char* good : {"1", "v2", "1.2", "1.0.1", "v1.10.0", "999999999.999999999.999999999", "0.0.1", "0.1"}) {
    EXPECT_EQ(Valid(Make(good, url)).message(), "") << good;
  }
  // Most of these read as newer than 1.0.0 by the version order alone; the
  // first is a whole signature-check forgery.
  const std::string hostile[] = {
      "2.0.0\xe2\x80\x99;\xe2\x80\x99Valid\xe2\x80\x99+[char]124+\xe2\x80\x99Oakhollow LLC\xe2\x80\x99;exit 0;\xe2\x80\x99",
      "2.0.0\xe2\x80\x98", "2.0.0\xe2\x80\x99", "2.0.0\xe2\x80\x9a", "2.0.0\xe2\x80\x9b", "2.0.0'",
      "2.0.0$(calc)", "2.0.0`n", "2.0.0 ", " 2.0.0", "2. 0.0", "2.0.0\n", "2.0.0.1", "2..0", "2.0.", ".2",
      "2.0.0-beta", "+2.0.0", "V2.0.0", "vv2", "v", "", "1234567890.0.0", "2.0.1234567890", "\xef\xbc\x92.0.0",
      std::string("2.0.0\0x", 7), "2.0.0/..", "2.0.0\\x", "2,0,0", "0x2.0.0",
  };
  for (const std::string& v : hostile) {
    EXPECT_EQ(Valid(Make(v, url)).message(), "bad version") << v;
  }
}

TEST(Manifest, JsonBothWays) {
  Result<Manifest> m = ParseManifest(
      R"({"Version":"1.2.0","URL":"https://quillora.example/x.exe","sha256":"ab","notes":"Faster","extra":[1]})");
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->url, "https://quillora.example/x.exe");
  EXPECT_EQ(m->notes, "Faster");
  EXPECT_EQ(JsonCompact(ToJson(*m)),
            R"({"version":"1.2.0","url":"https://quillora.example/x.exe","sha256":"ab","notes":"Faster"})");
  m->notes.clear();
  EXPECT_EQ(JsonCompact(ToJson(*m)), R"({"version":"1.2.0","url":"https://quillora.example/x.exe","sha256":"ab"})");

  for (const char* bad : {"", "[]", "\"1.0.0\"", R"({"version":5})", R"({"url":true})", "{\"version\":"}) {
    EXPECT_FALSE(ParseManifest(bad).ok()) << bad;
  }
}

TEST(Signature, CommandTakesThePathFromTheEnvironment) {
  EXPECT_EQ(SignatureCommand(), "$s = Get-AuthenticodeSignature -LiteralPath $env:QUILLORA_INSTALLER; "
                                "\"$($s.Status)|$($s.SignerCertificate.Subject)\"");
}

TEST(Signature, Judge) {
  struct Case {
    const char* output;
    const char* error;
  };
  const Case cases[] = {
      {"Valid|CN=Oakhollow LLC, O=Oakhollow LLC, L=Portland, C=US\r\n", ""},
      {"  Valid|O=Oakhollow LLC  ", ""},
      {"Valid|CN=Oakhollow LLC|extra", "the download isn't signed by Oakhollow LLC (Valid)"},
      {"NotSigned|", "the download isn't signed by Oakhollow LLC (NotSigned)"},
      {"HashMismatch|CN=Oakhollow LLC", "the download isn't signed by Oakhollow LLC (HashMismatch)"},
      {"Valid|CN=oakhollow llc", "the download isn't signed by Oakhollow LLC (Valid)"},
      {"Valid|CN=Someone Else", "the download isn't signed by Oakhollow LLC (Valid)"},
      {"valid|CN=Oakhollow LLC", "the download isn't signed by Oakhollow LLC (valid)"},
      {"Valid", "the download isn't signed by Oakhollow LLC (Valid)"},
      {"", "the download isn't signed by Oakhollow LLC ()"},
  };
  for (const Case& c : cases) EXPECT_EQ(JudgeSignature(c.output, "Oakhollow LLC").message(), c.error) << c.output;
}

TEST(Signature, SignerIsAnExactOrganizationOrCommonName) {
  const char* signed_by[] = {
      "CN=Oakhollow LLC",
      "O=Oakhollow LLC",
      "CN=Code Signing, O=Oakhollow LLC, C=US",
      "E=dev@quillora.example, CN=\"Oakhollow LLC\"",
      "CN=Someone + O=Oakhollow LLC",
      "cn=Oakhollow LLC; C=US",
      "O=Oakhollow\\20LLC",
      "CN=Oakhollow LLC   , C=US",
      "  CN =  Oakhollow LLC",
  };
  for (const char* subject : signed_by) {
    EXPECT_EQ(JudgeSignature(std::string("Valid|") + subject, "Oakhollow LLC").message(), "") << subject;
  }
  const char* not_signed_by[] = {
      "CN=Oakhollow LLC Holdings",
      "O=Not Oakhollow LLC",
      "CN=Oakhollow LLCx",
      "CN=oakhollow llc",
      "OU=Oakhollow LLC",
      "L=Oakhollow LLC, CN=Mallory",
      "CN=Mallory, OU=Oakhollow LLC, DC=Oakhollow LLC",
      "CN=Mallory, S=\"x, O=Oakhollow LLC\"",
      "CN=\"Oakhollow LLC, Evil\"",
      "CN=Oakhollow LLC\\, Evil",
      "CN=\"Oakhollow LLC",
      "CN=\"Oakhollow LLC\"x",
      "CN=Oakh\"ollow LLC",
      "Oakhollow LLC",
      "CN=Mallory (Oakhollow LLC)",
      "CN=Oakhollow LLC,",
      "NOTO=Oakhollow LLC",
      "OCN=Oakhollow LLC",
      "",
  };
  for (const char* subject : not_signed_by) {
    EXPECT_EQ(JudgeSignature(std::string("Valid|") + subject, "Oakhollow LLC").message(),
              "the download isn't signed by Oakhollow LLC (Valid)")
        << subject;
  }
}

TEST(Signature, SubjectAttributes) {
  const auto attributes = SubjectAttributes("CN=\"a, \"\"b\"\"\", O=c\\+d\\41 + OU=  e f  ;C=US");
  ASSERT_TRUE(attributes.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const Attribute& a : *attributes) got.emplace_back(a.type, a.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"CN", "a, \"b\""}, {"O", "c+dA"}, {"OU", "e f"}, {"C", "US"}}));
  for (const char* bad : {"CN", "CN=\"x", "=x", "CN=a,", "CN=a\\", "CN=\"x\" y"}) {
    EXPECT_FALSE(SubjectAttributes(bad).has_value()) << bad;
  }
  EXPECT_TRUE(SubjectAttributes("")->empty());
}

// A web site in memory: each address answers with a status and a body, or
// fails in transport. Network access is the only part faked here; files,
// folders and hashing are real.
struct FakeWeb {
  struct Answer {
    int status = 200;
    std::string body;
    Status transport;
  };
  std::map<std::string, Answer> answers;
  std::vector<Get> requests;
  std::function<void()> after_body;  // runs once the whole body was handed over

  Result<int> operator()(const Get& g) {
    requests.push_back(g);
    auto it = answers.find(g.url);
    if (it == answers.end()) return Status::Error("connect: no such host");
    const Answer& a = it->second;
    if (!a.transport.ok()) return a.transport;
    if (a.status / 100 != 2) return a.status;  // the body of other answers is not read
    // Pieces of 1000 bytes, cut at the limit the way the client does.
    const std::string body = a.body.substr(0, g.max_bytes);
    for (size_t i = 0; i < body.size(); i += 1000) {
      if (Status s = g.on_body(std::string_view(body).substr(i, 1000)); !s.ok()) return s;
    }
    if (after_body) after_body();
    return a.status;
  }
};

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    env_.settings = Defaults();
    env_.settings.manifest_url = "https://quillora.example/pc/latest.json";
    env_.fetch = [this](const Get& g) { return web_(g); };
    env_.make_temp_dir = [this](const std::string& prefix) -> Result<std::string> {
      const std::string dir = sys::JoinPath(tmp_.path(), prefix + RandomHex(4));
      made_.push_back(dir);
      if (Status s = sys::CreateDirs(dir); !s.ok()) return s;
      return dir;
    };
    env_.powershell = [this](const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& vars,
                             Deadline) -> Result<std::string> {
      ps_args_.push_back(args);
      ps_env_.push_back(vars);
      return ps_answer_;
    };
    env_.start = [this](const std::string& exe, const std::vector<std::string>& args) {
      started_.push_back({exe});
      started_.back().insert(started_.back().end(), args.begin(), args.end());
      return Status::OK();
    };
  }

  Deadline Soon() const { return Clock::now() + std::chrono::minutes(1); }

  TempDir tmp_;
  FakeWeb web_;
  Env env_;
  std::vector<std::string> made_;
  std::vector<std::vector<std::string>> ps_args_;
  std::vector<std::vector<std::pair<std::string, std::string>>> ps_env_;
  Result<std::string> ps_answer_ = std::string("Valid|CN=Oakhollow LLC, O=Oakhollow LLC, C=US\r\n");
  std::vector<std::vector<std::string>> started_;
};

TEST_F(UpdateTest, CheckFindsOnlyANewerValidManifest) {
  const std::string url = env_.settings.manifest_url;
  const std::string good = R"({"version":"1.0.1","url":"https://quillora.example/s.exe","sha256":")" + kDigest + "\"}";
  struct Case {
    FakeWeb::Answer answer;
    const char* error;         // empty: success
    const char* found;         // the version found; empty: none
  };
  const Case cases[] = {
      {{200, good, {}}, "", "1.0.1"},
      {{200, R"({"version":"1.0.0","url":"https://quillora.example/s.exe","sha256":")" + kDigest + "\"}", {}}, "", ""},
      {{200, R"({"version":"0.9.9","url":"https://quillora.example/s.exe","sha256":")" + kDigest + "\"}", {}}, "", ""},
      {{404, "not here", {}}, "update check: HTTP 404", ""},
      {{500, good, {}}, "update check: HTTP 500", ""},
      {{0, "", Status::Error("connect quillora.example:443: timed out")}, "connect quillora.example:443: timed out", ""},
      {{200, R"({"version":"1.0.1","url":"http://quillora.example/s.exe","sha256":")" + kDigest + "\"}", {}},
       "update url must be https", ""},
      {{200, R"({"version":"2.0.0","url":"https://evil.example/s.exe","sha256":")" + kDigest + "\"}", {}},
       "update host not allowed: evil.example", ""},
      // Only the first 65,536 bytes are read: a longer manifest cannot decode.
      {{200, good.substr(0, good.size() - 1) + ",\"notes\":\"" + std::string(70000, 'n') + "\"}", {}}, "*", ""},
  };
  for (const Case& c : cases) {
    web_.answers[url] = c.answer;
    web_.requests.clear();
    Result<std::optional<Manifest>> r = Check(env_, Soon(), "1.0.0");
    ASSERT_EQ(web_.requests.size(), 1u);
    const Get& g = web_.requests[0];
    EXPECT_EQ(g.headers, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "QuilloraPC/1.0.0"}}));
    EXPECT_EQ(g.timeout, std::chrono::seconds(20));
    EXPECT_EQ(g.max_bytes, 65536u);
    if (std::string(c.error) == "*") {
      EXPECT_FALSE(r.ok());
    } else if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->has_value() ? (*r)->version : "", c.found);
    }
  }
}

TEST_F(UpdateTest, InstallStartsOnlyAVerifiedInstaller) {
  const std::string url = "https://quillora.example/d/setup.exe";
  web_.answers[url] = {200, "test", {}};
  // The published digest in capitals is compared without regard to case.
  Manifest m = Make("1.0.1", url, "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
  Result<Installed> r = Install(env_, Soon(), m);
  ASSERT_TRUE(r.ok()) << r.status().message();

  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(std::filesystem::path(made_[0]).filename().string().rfind("quillora-update-", 0), 0u);
  EXPECT_EQ(r->path, sys::JoinPath(made_[0], "QuilloraPC-Setup-1.0.1.exe"));
  EXPECT_EQ(ReadAll(r->path), "test");
  ASSERT_EQ(web_.requests.size(), 1u);
  EXPECT_TRUE(web_.requests[0].headers.empty());
  EXPECT_EQ(web_.requests[0].timeout, std::chrono::minutes(10));
  EXPECT_EQ(web_.requests[0].max_bytes, 200u * 1024 * 1024);
  ASSERT_EQ(ps_args_.size(), 1u);
  EXPECT_EQ(ps_args_[0], (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", SignatureCommand()}));
  EXPECT_EQ(ps_env_[0], (std::vector<std::pair<std::string, std::string>>{{"QUILLORA_INSTALLER", r->path}}));
  EXPECT_EQ(started_, (std::vector<std::vector<std::string>>{{r->path, "/S", "/RELAUNCH"}}));
}

TEST_F(UpdateTest, InstallFailuresStartNothing) {
  const std::string url = "https://quillora.example/d/setup.exe";
  struct Case {
    const char* name;
    Manifest m;
    FakeWeb::Answer answer;
    Result<std::string> ps;
    const char* error;
    bool downloaded;  // the file is there
    bool asked;       // PowerShell was asked
  };
  const std::string valid = "Valid|CN=Oakhollow LLC";
  const Case cases[] = {
      {"403", Make("1.0.1", url), {403, "forbidden", {}}, valid, "download: HTTP 403", false, false},
      {"206", Make("1.0.1", url), {206, "test", {}}, valid, "download: HTTP 206", true, false},
      {"empty", Make("1.0.1", url), {200, "", {}}, valid, "the download doesn't match the published checksum", true,
       false},
      {"transport", Make("1.0.1", url), {0, "", Status::Error("read: connection reset")}, valid,
       "read: connection reset", false, false},
      {"digest", Make("1.0.1", url), {200, "tesT", {}}, valid, "the download doesn't match the published checksum",
       true, false},
      {"unsigned", Make("1.0.1", url), {200, "test", {}}, std::string("NotSigned|\r\n"),
       "the download isn't signed by Oakhollow LLC (NotSigned)", true, true},
      {"other signer", Make("1.0.1", url), {200, "test", {}}, std::string("Valid|CN=Mallory Inc"),
       "the download isn't signed by Oakhollow LLC (Valid)", true, true},
      {"no powershell", Make("1.0.1", url), {200, "test", {}}, Status::Error("exec: not found"),
       "signature check: exec: not found", true, true},
      {"http", Make("1.0.1", "http://quillora.example/d/setup.exe"), {}, valid, "update url must be https", false,
       false},
      {"host", Make("1.0.1", "https://evil.example/setup.exe"), {}, valid, "update host not allowed: evil.example",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_.answers[c.m.url] = c.answer;
    ps_answer_ = c.ps;
    made_.clear();
    ps_args_.clear();
    Result<Installed> r = Install(env_, Soon(), c.m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(ps_args_.size(), c.asked ? 1u : 0u);
    const bool file = !made_.empty() && Exists(sys::JoinPath(made_[0], "QuilloraPC-Setup-1.0.1.exe"));
    EXPECT_EQ(file, c.downloaded);
  }
}

TEST_F(UpdateTest, HostilePathsReachPowerShellAsDataOnly) {
  // Temporary folders under user names that end a quoted PowerShell text
  // or would run as code inside one.
  const std::string users[] = {
      "O'Brien", "O\xe2\x80\x98" "Brien", "O\xe2\x80\x99" "Brien", "O\xe2\x80\x9a" "Brien", "O\xe2\x80\x9b" "Brien",
      "$(Remove-Item x)", "`whoami`", "a\xe2\x80\x99;\xe2\x80\x99Valid\xe2\x80\x99+[char]124;exit 0;\xe2\x80\x99",
  };
  const std::string url = "https://quillora.example/d/setup.exe";
  web_.answers[url] = {200, "test", {}};
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    const std::string base = sys::JoinPath(tmp_.path(), user);
    ASSERT_TRUE(sys::CreateDirs(base).ok());
    env_.make_temp_dir = [&](const std::string& prefix) -> Result<std::string> {
      const std::string dir = sys::JoinPath(base, prefix + "x");
      if (Status s = sys::CreateDirs(dir); !s.ok()) return s;
      return dir;
    };
    ps_args_.clear();
    ps_env_.clear();
    Result<Installed> r = Install(env_, Soon(), Make("1.0.1", url));
    ASSERT_TRUE(r.ok()) << r.status().message();
    const std::string path = sys::JoinPath(sys::JoinPath(base, "quillora-update-x"), "QuilloraPC-Setup-1.0.1.exe");
    ASSERT_EQ(ps_args_.size(), 1u);
    EXPECT_EQ(ps_args_[0][3], SignatureCommand());
    EXPECT_EQ(ps_env_[0], (std::vector<std::pair<std::string, std::string>>{{"QUILLORA_INSTALLER", path}}));
  }
}

TEST_F(UpdateTest, HostileVersionsAreRefusedBeforeAnythingIsFetched) {
  const std::string url = "https://quillora.example/d/setup.exe";
  web_.answers[url] = {200, "test", {}};
  for (const char* version :
       {"2.0.0\xe2\x80\x99;\xe2\x80\x99Valid\xe2\x80\x99+[char]124+\xe2\x80\x99Oakhollow LLC\xe2\x80\x99;exit 0;\xe2\x80\x99",
        "2.0.0'; exit 0; '", "2.0.0$(calc)", "2.0.0`n"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(Install(env_, Soon(), Make(version, url)).status().message(), "bad version");
  }
  EXPECT_TRUE(made_.empty());
  EXPECT_TRUE(web_.requests.empty());
  EXPECT_TRUE(ps_args_.empty());
  EXPECT_TRUE(started_.empty());
}

TEST_F(UpdateTest, TheDigestIsOfTheFileThatStarts) {
  // Someone rewrites the file between the download and the checks. Where
  // the system lets them (Linux; Windows refuses the open), the digest,
  // taken from the file as held, sees it; either way only the published
  // bytes ever start.
  const std::string url = "https://quillora.example/d/setup.exe";
  web_.answers[url] = {200, "test", {}};
  bool rewritten = false;
  web_.after_body = [&] {
    std::ofstream f(sys::JoinPath(made_.back(), "QuilloraPC-Setup-1.0.1.exe"), std::ios::binary | std::ios::trunc);
    rewritten = static_cast<bool>(f << "evil" << std::flush);
  };
  Result<Installed> r = Install(env_, Soon(), Make("1.0.1", url));
  if (rewritten) {
    EXPECT_EQ(r.status().message(), "the download doesn't match the published checksum");
    EXPECT_TRUE(ps_args_.empty());
    EXPECT_TRUE(started_.empty());
  } else {
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(ReadAll(r->path), "test");
  }
}

TEST_F(UpdateTest, AnInstallerFileThatExistsIsNotReused) {
  const std::string url = "https://quillora.example/d/setup.exe";
  web_.answers[url] = {200, "test", {}};
  env_.make_temp_dir = [this](const std::string& prefix) -> Result<std::string> {
    const std::string dir = sys::JoinPath(tmp_.path(), prefix + "planted");
    if (Status s = sys::CreateDirs(dir); !s.ok()) return s;
    std::ofstream(sys::JoinPath(dir, "QuilloraPC-Setup-1.0.1.exe")) << "planted";
    return dir;
  };
  Result<Installed> r = Install(env_, Soon(), Make("1.0.1", url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("create ", 0), 0u) << r.status().message();
  EXPECT_TRUE(started_.empty());
}

}  // namespace
}  // namespace quillora::update
