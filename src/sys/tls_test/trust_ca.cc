// Test tool (Windows): adds the certificate authority in the DER file named
// by the first argument to the current user's trusted root store, the way
// an administrator's import would, so that WinHTTP trusts the test servers.
// Given a server certificate and its host name as well, it then checks that
// the store trusts that certificate for that host, the check WinHTTP makes,
// so that a store that does not trust it fails here with the reason instead
// of failing every test behind a refused handshake.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string ReadFile(const wchar_t* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool AddToRootStore(const std::string& der) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) {
    std::fprintf(stderr, "trust_ca: CertOpenStore failed: %lu\n", GetLastError());
    return false;
  }
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                      reinterpret_cast<const BYTE*>(der.data()),
                                                      static_cast<DWORD>(der.size()),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) std::fprintf(stderr, "trust_ca: CertAddEncodedCertificateToStore failed: %lu\n", error);
  return added;
}

bool TrustedForHost(const std::string& der, const wchar_t* host) {
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()));
  if (leaf == nullptr) {
    std::fprintf(stderr, "trust_ca: cannot decode the server certificate: %lu\n", GetLastError());
    return false;
  }
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof(para);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool trusted = false;
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, nullptr, &para, 0, nullptr, &chain)) {
    std::fprintf(stderr, "trust_ca: CertGetCertificateChain failed: %lu\n", GetLastError());
  } else {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host);
    CERT_CHAIN_POLICY_PARA policy = {};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof(status);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
      std::fprintf(stderr, "trust_ca: CertVerifyCertificateChainPolicy failed: %lu\n", GetLastError());
    } else if (status.dwError != 0) {
      std::fprintf(stderr, "trust_ca: the store does not trust the server certificate: policy error 0x%lx, "
                   "chain error status 0x%lx\n", status.dwError, chain->TrustStatus.dwErrorStatus);
    } else {
      trusted = true;
    }
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(leaf);
  return trusted;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: trust_ca CA.der [SERVER.der HOST]\n");
    return 2;
  }
  const std::string ca = ReadFile(argv[1]);
  if (ca.empty()) {
    std::fprintf(stderr, "trust_ca: cannot read the certificate\n");
    return 1;
  }
  if (!AddToRootStore(ca)) return 1;
  if (argc == 4) {
    const std::string leaf = ReadFile(argv[2]);
    if (leaf.empty()) {
      std::fprintf(stderr, "trust_ca: cannot read the server certificate\n");
      return 1;
    }
    if (!TrustedForHost(leaf, argv[3])) return 1;
  }
  return 0;
}
