// What movra computes itself, with OpenSSL's EVP interface: the SHA-256 of a baseline (so that
// an operator can compare it with a copy kept elsewhere) and Ed25519 signatures of listings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace movra {

class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void Update(std::string_view bytes);
    // Lowercase hex of what was given so far; Update may go on after it.
    std::string Hex() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Ed25519 over the message itself (what "openssl pkeyutl -sign -rawin" makes): 64 raw bytes.
// Keys are PEM files ("openssl genpkey -algorithm ed25519", "openssl pkey -pubout"). On
// failure each returns false with the reason in error.
bool SignEd25519(const std::string& privateKeyPem, std::string_view message, std::string& signature,
                 std::string& error);
// False with the reason when the file is not a readable Ed25519 private key.
bool CheckSigningKey(const std::string& privateKeyPem, std::string& error);
// error names a bad key; a signature that does not match is false with error empty.
bool VerifyEd25519(const std::string& publicKeyPem, std::string_view message, std::string_view signature,
                   std::string& error);

// The most a PEM key file may hold (an Ed25519 one is some 120 bytes), and a signature's size.
constexpr uint64_t kMostKeyBytes = 64 * 1024;
constexpr uint64_t kSignatureBytes = 64;

}  // namespace movra
