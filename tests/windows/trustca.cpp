// Adds a test CA to the current user's trusted root authorities of the Wine prefix, or removes
// it again: trustca add|remove CERT.pem. WinHTTP then verifies gorva-sim's TLS listener with it.

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trustca add|remove CERT.pem\n");
    return 2;
  }
  std::wstring verb = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "trustca: not a PEM certificate\n");
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  // The registry store itself: Wine's "Root" system store also holds the host's authorities, and
  // a removal through it does not reach the registry.
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!root) {
    std::fprintf(stderr, "trustca: cannot open the Root store (%lu)\n", GetLastError());
    return 1;
  }
  int rc = 0;
  if (verb == L"add") {
    if (!CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr)) {
      std::fprintf(stderr, "trustca: cannot add the certificate (%lu)\n", GetLastError());
      rc = 1;
    }
  } else {
    BYTE hash[20];
    DWORD hashSize = sizeof hash;
    CryptHashCertificate(0, CALG_SHA1, 0, der.data(), size, hash, &hashSize);
    CRYPT_HASH_BLOB blob{hashSize, hash};
    PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    if (found && !CertDeleteCertificateFromStore(found)) {
      std::fprintf(stderr, "trustca: cannot remove the certificate (%lu)\n", GetLastError());
      rc = 1;
    }
  }
  CertCloseStore(root, 0);
  return rc;
}
