/*
 * Wraps OpenSSL's EVP calls in owning pointers, so contexts, keys and BIOs are freed on early
 * returns and throws alike. Signing, key checking and verifying start with the same key reader,
 * which loads the PEM file, parses it and insists on Ed25519 before the key is used. Failed
 * allocations and digest steps throw std::bad_alloc; key and signing failures return false with
 * text in error.
 */
#include "Crypto.h"

#include <cerrno>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "Escape.h"
#include "Messages.h"
#include "RegularFile.h"

namespace movra {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the oldest queued error as the cause, then empties the queue so that leftovers are not
// reported as the reason of a later failure.
std::string OpenSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "not a usable key";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

MdCtx NewMdCtx() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::bad_alloc();
    return ctx;
}

// A PEM key of the file; null with error set when it is unreadable or not Ed25519.
Pkey ReadKey(const std::string& file, bool isPrivate, std::string& error) {
    std::string pem;
    error = ReadWholeFile(file, false, kMostKeyBytes, pem);
    if (!error.empty()) return nullptr;
    // The BIO reads pem's buffer in place without copying it, so pem has to outlive bio; being
    // declared first, it is destroyed last.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::bad_alloc();
    Pkey key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                       : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = (isPrivate ? "not a PEM private key: " : "not a PEM public key: ") + OpenSslReason();
        return nullptr;
    }
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        error = "not an Ed25519 key";
        return nullptr;
    }
    return key;
}

}  // namespace

struct Sha256Stream::Impl {
    MdCtx ctx = NewMdCtx();
};

Sha256Stream::Sha256Stream() : impl_(new Impl) {
    if (EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view bytes) {
    if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

std::string Sha256Stream::Hex() const {
    // Finalising ends a context, so the digest is taken from a copy and the running one can still
    // be fed.
    MdCtx copy = NewMdCtx();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_MD_CTX_copy_ex(copy.get(), impl_->ctx.get()) != 1 || EVP_DigestFinal_ex(copy.get(), md, &n) != 1)
        throw std::bad_alloc();
    return ToHex(std::string_view(reinterpret_cast<const char*>(md), n));
}

bool SignEd25519(const std::string& privateKeyPem, std::string_view message, std::string& signature,
                 std::string& error) {
    const Pkey key = ReadKey(privateKeyPem, true, error);
    if (!key) return false;
    const MdCtx ctx = NewMdCtx();
    size_t n = 64;
    signature.assign(n, '\0');
    // The digest type is null because Ed25519 does its own hashing. n goes in as the buffer's room
    // and comes back as the length written.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        error = "cannot sign: " + OpenSslReason();
        return false;
    }
    signature.resize(n);
    return true;
}

bool CheckSigningKey(const std::string& privateKeyPem, std::string& error) {
    return ReadKey(privateKeyPem, true, error) != nullptr;
}

bool VerifyEd25519(const std::string& publicKeyPem, std::string_view message, std::string_view signature,
                   std::string& error) {
    const Pkey key = ReadKey(publicKeyPem, false, error);
    if (!key) return false;
    const MdCtx ctx = NewMdCtx();
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        error = "cannot verify: " + OpenSslReason();
        return false;
    }
    // 1 is a match; 0 and negative results both give false, with error left empty by ReadKey. A
    // failed check may queue errors, which a later OpenSslReason would otherwise report.
    const int ok =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size());
    ERR_clear_error();
    return ok == 1;
}

}  // namespace movra
