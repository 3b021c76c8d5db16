// The pairing endpoints: discovery, pairing requests, their status, the
// decision, and storing or forgetting a phone.
#include "base/json_text.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "build_settings.h"
#include "server/json_answer.h"
#include "server/server.h"

namespace quillora::server {
namespace {

constexpr size_t kMaxNameChars = 40;

void AppendFormEncoded(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out->push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out->push_back('+');
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    }
  }
}

bool IsPhoneID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<PairBody> ParsePairBody(std::string_view text) {
  Result<Json> j = ParseJson(text);
  if (!j.ok()) return j.status();
  PairBody b;
  if (j->is_null()) return b;
  if (!j->is_object()) return Status::Error("not an object");
  for (auto [name, out] : {std::pair{"phone", &b.phone}, {"name", &b.name}, {"key", &b.key}, {"code", &b.code}}) {
    if (Status s = ReadMember(*j, name, out); !s.ok()) return s;
  }
  return b;
}

namespace {

Json Error(const std::string& message) { return Json{{"error", message}}; }

// The first `n` characters of `s`.
std::string FirstCodePoints(const std::string& s, size_t n) {
  size_t at = 0;
  for (size_t count = 0; count < n && at < s.size(); count++) at += DecodeRune(std::string_view(s).substr(at)).width;
  return s.substr(0, at);
}

}  // namespace

std::string PairLink(const std::string& host_port, const std::string& code, const std::string& fingerprint,
                     const std::string& pc_name) {
  std::string link = std::string(build::kPairURL) + "#";
  const std::pair<const char*, const std::string*> params[] = {
      {"c", &code}, {"f", &fingerprint}, {"h", &host_port}, {"n", &pc_name}};
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) link += '&';
    first = false;
    AppendFormEncoded(&link, name);
    link += '=';
    AppendFormEncoded(&link, *value);
  }
  return link;
}

std::string CleanName(std::string_view name) {
  std::string cleaned = FirstCodePoints(format::Clean(name), kMaxNameChars);
  return cleaned.empty() ? "Phone" : cleaned;
}

http::Response Server::Hello(http::Request& r) {
  Json j = Json::object();
  j["app"] = "quillora-pc";
  j["channel"] = d_.Channel;
  j["key"] = pair::PublicB64(d_.PCKey);
  j["name"] = PCName();
  j["network"] = Network(r.LocalAddr());
  j["pc"] = PCID();
  j["proto"] = 1;
  j["v"] = d_.Version;
  return WriteJSON(200, j);
}

http::Response Server::PairRequest(http::Request& r) {
  const std::string caller = r.RemoteAddr();
  const Time t = Now();
  if (!book_.Allow(caller, t)) return WriteJSON(429, Error("too many requests, wait a minute"));

  Result<std::string> body = r.ReadBody(kPairBodyLimit);
  if (!body.ok()) return WriteJSON(400, Error("bad request"));
  Result<PairBody> pb = ParsePairBody(*body);
  if (!pb.ok() || !IsPhoneID(pb->phone)) return WriteJSON(400, Error("bad request"));

  const std::string pc = PCID();
  Result<std::string> key = pair::Derive(d_.PCKey, pb->key, pb->phone, pc);
  if (!key.ok()) return WriteJSON(400, Error(key.status().message()));

  pair::Request req;
  req.id = pair::NewID();
  req.phone_id = pb->phone;
  req.name = CleanName(pb->name);
  req.pub_key = pb->key;
  req.key = *key;
  req.check = pair::CheckNumber(*key);
  req.status = pair::RequestStatus::kPending;
  req.at = t;
  req.remote_ip = caller;

  if (!pb->code.empty()) {
    if (!book_.UseCode(pb->code, t)) {
      return WriteJSON(403, Json{{"cause", "code"}, {"error", "this pairing code has expired: scan the new code on the PC"}});
    }
    req.status = pair::RequestStatus::kApproved;
    book_.Add(req);
    if (Status s = AddPhone(req); !s.ok()) return WriteJSON(409, Error(s.message()));
    return WriteJSON(200, Json{{"name", PCName()}, {"pc", pc}, {"req", req.id}, {"status", "approved"}});
  }

  book_.Add(req);
  if (d_.Prompt && d_.Tasks) (void)d_.Tasks->Spawn([cb = d_.Prompt, req] { cb(req); });  // refused only while stopping
  return WriteJSON(202, Json{{"check", req.check}, {"name", PCName()}, {"pc", pc}, {"req", req.id}, {"status", "pending"}});
}

http::Response Server::PairStatus(http::Request& r) {
  std::optional<pair::Request> req = book_.Get(r.Param("id"), Now());
  if (!req) return WriteJSON(404, Json{{"status", "expired"}});
  return WriteJSON(200, Json{{"name", PCName()}, {"pc", PCID()}, {"status", std::string(pair::StatusText(req->status))}});
}

http::Response Server::Unpair(http::Request&, const config::Phone& phone, const std::string&) {
  RemovePhone(phone.id);
  return WriteJSON(200, Json{{"ok", true}});
}

Status Server::Decide(const std::string& id, bool allow) {
  pair::Request req;
  if (Status s = book_.Decide(id, allow, Now(), &req); !s.ok()) return s;
  if (!allow) return Status::OK();
  return AddPhone(req);
}

Status Server::AddPhone(const pair::Request& request) {
  static const Status kTooMany = Status::Error("10 phones are already paired: remove one on the PC first");
  bool full = false, was_empty = false;
  config::Phone phone;
  phone.id = request.phone_id;
  phone.name = request.name;
  phone.key = pair::EncodeBase64URL(request.key);
  phone.paired_at = Now().UTC();
  (void)d_.Cfg->Update([&](config::File& f) {
    std::vector<config::Phone> kept;
    for (const config::Phone& p : f.phones) {
      if (p.id != request.phone_id) kept.push_back(p);
    }
    if (kept.size() >= kMaxPhones) {
      full = true;
      return;
    }
    was_empty = f.phones.empty();
    kept.push_back(phone);
    f.phones = std::move(kept);
  });
  if (full) return kTooMany;
  WriteLog(Sprintf("paired %s (%s)", phone.name.c_str(), request.remote_ip.c_str()));
  SetNotice(phone.name + " is paired. Scan a barcode on the phone and it types here.");
  if (was_empty) StartPing("paired");
  return Status::OK();
}

void Server::RemovePhone(const std::string& phone_id) {
  (void)d_.Cfg->Update([&](config::File& f) {
    std::vector<config::Phone> kept;
    for (const config::Phone& p : f.phones) {
      if (p.id != phone_id) kept.push_back(p);
    }
    f.phones = std::move(kept);
  });
}

}  // namespace quillora::server
