// Throwaway signing keys for token tests, made with OpenSSL: the private key as PEM lines (the
// form the JWT options take) and the public key as PEM text for an independent verifier.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzv::test {

struct JwtKey {
  std::vector<std::string> privateLines;
  std::string publicPem;
};

inline std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// type "RSA" (2048 bits) or "EC" with curve "P-256", "P-384", "P-521". traditional: PKCS#1 /
// SEC1 ("BEGIN RSA PRIVATE KEY") instead of PKCS#8.
inline JwtKey MakeJwtKey(const std::string& type, const std::string& curve = "",
                         bool traditional = false) {
  EVP_PKEY* k = type == "RSA"
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
  if (!k) throw std::runtime_error("key generation failed");
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  if (traditional)
    PEM_write_bio_PrivateKey_traditional(priv, k, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey(priv, k, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, k);
  JwtKey out{Lines(BioText(priv)), BioText(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(k);
  return out;
}

}  // namespace qzv::test
