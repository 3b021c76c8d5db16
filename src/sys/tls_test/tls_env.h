// Test support: the HTTPS test servers that tls_env.py starts around a test
// program, read from QUILLORA_TLS_TEST.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "sys/https.h"
#include "sys/https_testing.h"

namespace quillora::sys::testing {

struct TlsServers {
  std::map<std::string, int> ports;  // "good", "wronghost", "expired", "selfsigned"
  std::string ca_file;

  // "https://localhost:<port of `server`><path>".
  std::string URL(const std::string& server, const std::string& path) const {
    return "https://localhost:" + std::to_string(ports.at(server)) + path;
  }
};

// The servers, with the test authority trusted (Linux: through
// UseTestCAFile; Windows: tls_env.py added it to the store). Nothing when
// the program was not started by tls_env.py.
inline std::optional<TlsServers> ReadTlsServers() {
  const char* env = std::getenv("QUILLORA_TLS_TEST");
  if (env == nullptr) return std::nullopt;
  TlsServers s;
  std::string text = env;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(pos, end - pos);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) {
      const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      if (key == "ca") {
        s.ca_file = value;
      } else {
        s.ports[key] = std::atoi(value.c_str());
      }
    }
    pos = end + 1;
  }
  for (const char* name : {"good", "wronghost", "expired", "selfsigned"}) {
    if (s.ports.count(name) == 0) return std::nullopt;
  }
  UseTestCAFile(s.ca_file);
  return s;
}

}  // namespace quillora::sys::testing
