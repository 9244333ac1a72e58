// Test helper: a signing key pair of our own (EC P-256), its public half in a
// PEM file, and detached SHA-256 signatures as "openssl dgst -sha256 -sign"
// makes them.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace orv_testing {

class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    if (!key_) throw std::runtime_error("no EC key");
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  void writePublicKey(const std::string& path) const {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || PEM_write_PUBKEY(file, key_) != 1) throw std::runtime_error("key not written");
    std::fclose(file);
  }

  std::string sign(const std::string& data) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t size = 0;
    std::string signature;
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1) {
      signature.resize(size);
      if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1)
        signature.resize(size);
      else
        signature.clear();
    }
    EVP_MD_CTX_free(context);
    return signature;
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace orv_testing
