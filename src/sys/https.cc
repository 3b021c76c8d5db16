// The shared part of the HTTPS client: addresses, the time limit, the body
// limit and redirects. Each system's file sends one request (SendOnce).
#include "sys/https.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "sys/https_internal.h"

namespace quillora::sys {
namespace {

// Ten redirects are followed, so up to eleven requests go out, and the next redirect is an error.
// The message in Run spells the number out and has to change with it.
constexpr int kMaxRedirects = 10;

Status BadAddress(std::string_view text) { return Status::Error("bad address: " + std::string(text)); }

// The cast matters where char is signed: tolower is undefined for negative values other than EOF,
// which bytes from 0x80 up would become.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Blanks and control characters are never part of an address on the wire.
bool HasUnsafeByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsIPv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

// The scheme before "://", when `text` starts with one.
std::optional<std::string_view> SchemeOf(std::string_view text) {
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return scheme;
}

// Needs u->scheme set beforehand, for the default port. Its errors carry no text because ParseURL
// replaces them with its own message about the whole address. After a failure `u` may be half
// filled, and ParseURL drops it.
Status ParseHostPort(std::string_view authority, URL* u) {
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Status::Error("");
    // The host is stored without its brackets; FormatURL puts them back.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Status::Error("");
      port = after.substr(1);
      u->explicit_port = true;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsIPv6Char)) return Status::Error("");
  } else {
    // An IPv6 address without brackets fails here: "::1" is cut at its last colon, and the ":"
    // left as host is not a host character.
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      u->explicit_port = true;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return Status::Error("");
  }
  u->host = Lower(host);
  if (u->explicit_port) {
    // Five digits at most keep stoi far from overflow; the range check below then turns down 65536
    // to 99999. A colon with nothing after it also fails, since the port was announced but is
    // empty.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) {
      return Status::Error("");
    }
    u->port = std::stoi(std::string(port));
    if (u->port < 1 || u->port > 65535) return Status::Error("");
  } else {
    u->port = u->scheme == "https" ? 443 : 80;
  }
  return Status::OK();
}

// `path` with "." and ".." segments removed (RFC 3986, 5.2.4).
std::string RemoveDots(std::string_view path) {
  // A stack of kept segments. "/a/b/../c" pushes a and b, drops b, pushes c and gives "/a/c".
  std::vector<std::string_view> out;
  size_t pos = 0;
  const bool absolute = !path.empty() && path[0] == '/';
  if (absolute) pos = 1;
  bool ends_in_dir = false;
  // The comparison includes path.size() so that a closing slash yields one last empty segment:
  // "/a/" keeps its slash.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    ends_in_dir = seg == "." || seg == "..";
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so the path cannot climb above its root.
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    pos = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // A final "." or ".." names a folder, so "/a/b/.." becomes "/a/" and not "/a".
  if (ends_in_dir && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

std::string_view WithoutFragment(std::string_view s) { return s.substr(0, s.find('#')); }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The earlier of the two limits holds: the timeout counted from now, or the caller's own deadline
// if there is one.
std::chrono::steady_clock::time_point EndOf(const HttpsRequest& r) {
  auto end = std::chrono::steady_clock::now() + r.timeout;
  if (r.deadline && *r.deadline < end) end = *r.deadline;
  return end;
}

// Runs `request`, following redirects as it allows; `deliver` takes the
// body pieces of the final answer that are to be kept.
Result<HttpsResponse> Run(const HttpsRequest& request, bool only_2xx,
                          const std::function<Status(std::string_view)>& deliver) {
  // A copy, because a redirect may turn POST into GET; `fail` refers to it, so messages name the
  // method in use at that moment.
  std::string method = request.method;
  const auto fail = [&](const std::string& url, const Status& why) {
    return Status::Error(method + " " + url + ": " + why.message());
  };
  if (method != "GET" && method != "POST") return fail(request.url, Status::Error("unsupported method"));
  Result<URL> url = ParseURL(request.url);
  if (!url.ok()) return fail(request.url, url.status());
  if (url->scheme != "https") return fail(request.url, Status::Error("only https addresses are allowed"));

  // EndOf is called once, before the loop, so the redirects share one time limit and do not each
  // start a new one.
  internal::HopRequest hop{method, *url, request.headers, method == "POST" ? request.body : "",
                           request.connect_timeout, EndOf(request)};
  for (int redirects = 0;; ++redirects) {
    HttpsResponse out;
    out.url = FormatURL(hop.url);
    Status deliver_error;  // kept apart: the receiver's own errors are returned unchanged
    const bool following = static_cast<bool>(request.follow);
    const internal::ChunkFn on_chunk = [&](int status, std::string_view chunk) -> Status {
      // Bodies of redirects about to be followed are not kept, nor, with only_2xx, those of other
      // failed answers. Because the location is not looked at here, a redirect without one comes
      // back with no body kept.
      if ((following && IsRedirect(status)) || (only_2xx && (status < 200 || status > 299))) {
        return internal::StopReading();
      }
      // Cannot go below zero, since no more than `room` bytes are added per chunk. With a limit of
      // 100 and 90 bytes kept, a chunk of 30 finds room for 10: it is either an error or, with
      // cut_at_limit, delivered as 10 bytes and marked truncated. A body of exactly 100 bytes is
      // not truncated.
      const size_t room = request.max_body_bytes - static_cast<size_t>(out.body_bytes);
      const bool cut = chunk.size() > room;
      if (cut && !request.cut_at_limit) {
        return Status::Error("the body is larger than " + std::to_string(request.max_body_bytes) + " bytes");
      }
      if (cut) chunk = chunk.substr(0, room);
      if (!chunk.empty()) {
        deliver_error = deliver(chunk);
        if (!deliver_error.ok()) return deliver_error;
        out.body_bytes += static_cast<int64_t>(chunk.size());
      }
      if (cut) {
        out.truncated = true;
        return internal::StopReading();
      }
      return Status::OK();
    };
    Result<internal::HopAnswer> answer = internal::SendOnce(hop, on_chunk);
    if (!answer.ok()) {
      if (!deliver_error.ok() && answer.status().Is(deliver_error)) return deliver_error;
      return fail(out.url, answer.status());
    }
    out.status = answer->status;
    // Without `follow`, a redirect is an ordinary answer and goes back to the caller.
    if (!following || !IsRedirect(out.status) || answer->location.empty()) return out;

    if (redirects == kMaxRedirects) return fail(out.url, Status::Error("stopped after 10 redirects"));
    // Resolved against the address of the current hop, not the first one, so a relative location
    // later in the chain refers to the server that sent it.
    Result<URL> next = ResolveURL(hop.url, answer->location);
    if (!next.ok()) return fail(out.url, next.status());
    // Checked before `follow` is asked, so the caller's function sees https addresses alone. An
    // error from `follow` is returned as it is, without method and address in front.
    if (next->scheme != "https") {
      return fail(out.url, Status::Error("redirected to an address that is not https: " + FormatURL(*next)));
    }
    if (Status allowed = request.follow(*next); !allowed.ok()) return allowed;
    // After 301, 302 or 303 a POST goes on as a GET without a body; 307 and 308 repeat method and
    // body. Once changed, it stays GET for the rest of the chain.
    if (method == "POST" && out.status != 307 && out.status != 308) {
      method = "GET";
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = std::move(next).value();
  }
}

}  // namespace

namespace internal {
// A signal rather than a failure: Run's chunk receiver returns it when it wants no more of the
// body.
const Status& StopReading() {
  static const Status stop = Status::Error("stop reading");
  return stop;
}
}  // namespace internal

Result<URL> ParseURL(std::string_view text) {
  if (HasUnsafeByte(text)) return BadAddress(text);
  const std::optional<std::string_view> scheme = SchemeOf(text);
  if (!scheme) return BadAddress(text);
  URL u;
  u.scheme = Lower(*scheme);
  if (u.scheme != "http" && u.scheme != "https") return BadAddress(text);
  // The 3 skips "://". The fragment is cut before the host is looked for, so in "host#top" the "#"
  // does not end up in the host.
  const std::string_view rest = WithoutFragment(text.substr(scheme->size() + 3));
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  // Addresses with a user name or password before the host are refused.
  if (authority.find('@') != std::string_view::npos) return BadAddress(text);
  if (!ParseHostPort(authority, &u).ok()) return BadAddress(text);
  u.target = authority_end == std::string_view::npos ? "" : std::string(rest.substr(authority_end));
  // A target begins with a slash in each case: "host?q=1" gets "/?q=1", and a bare host gets "/".
  if (u.target.empty() || u.target[0] == '?') u.target = "/" + u.target;
  return u;
}

std::string FormatURL(const URL& u) {
  // A colon in the host means IPv6, because ParseHostPort lets none through otherwise.
  const bool ipv6 = u.host.find(':') != std::string::npos;
  std::string s = u.scheme;
  s += ipv6 ? "://[" : "://";
  s += u.host;
  if (ipv6) s += ']';
  // The port is written when the address named it, even if it is the default, so a parsed address
  // keeps its form.
  if (u.explicit_port) {
    s += ':';
    s += std::to_string(u.port);
  }
  s += u.target;
  return s;
}

Result<URL> ResolveURL(const URL& base, std::string_view reference) {
  const std::string_view ref = WithoutFragment(reference);
  if (HasUnsafeByte(ref)) return BadAddress(reference);
  if (SchemeOf(ref)) return ParseURL(ref);
  // A reference that begins with two slashes names a new host and borrows the scheme of the base.
  if (ref.substr(0, 2) == "//") return ParseURL(base.scheme + ":" + std::string(ref));

  URL u = base;
  const std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (ref.empty()) return u;
  if (ref[0] == '?') {
    u.target = std::string(base_path) + std::string(ref);
    return u;
  }
  const size_t q = ref.find('?');
  const std::string_view path = ref.substr(0, q);
  const std::string query = q == std::string_view::npos ? "" : std::string(ref.substr(q));
  std::string merged;
  // `path` has at least one character here: an empty reference and one starting with "?" have
  // returned above.
  if (path[0] == '/') {
    merged = std::string(path);
  } else {
    // Keeps the base up to its last slash: "c" against "/a/b" gives "/a/c". Without a slash, npos
    // + 1 wraps to 0 and nothing of the base is kept.
    merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(path);
  }
  // The query is added after the dots are removed, so a ".." inside it stays as it is.
  u.target = RemoveDots(merged) + query;
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  return u;
}

// Passes false for only_2xx, so the body of an error answer such as 404 is collected too. The body
// is handed over when the run succeeds; after a failure the pieces gathered so far are dropped.
Result<HttpsResponse> HttpsFetch(const HttpsRequest& request) {
  std::string body;
  Result<HttpsResponse> r = Run(request, false, [&](std::string_view chunk) {
    body.append(chunk);
    return Status::OK();
  });
  if (r.ok()) r->body = std::move(body);
  return r;
}

// The sink receives pieces of 2xx answers alone. Another status still returns as a success with
// nothing delivered, so the caller has to look at the status.
Result<HttpsResponse> HttpsStream(const HttpsRequest& request, const BodySink& sink) {
  return Run(request, true, sink);
}

}  // namespace quillora::sys
