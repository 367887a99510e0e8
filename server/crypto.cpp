/*
 * Wraps libsodium for random values, SHA-256 token digests and argon2id password strings, and
 * OpenSSL's EVP interface for incremental SHA-1. Random and digest bytes reach text through toHex.
 * Sha1 owns one digest context from construction to destruction; update feeds it and finishHex
 * closes it.
 */
#include "server/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include "support/logger.h"

bool cryptoInit() { return sodium_init() >= 0; }

std::string toHex(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0x3c becomes "3c".
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

std::string randomToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof(bytes));
    return toHex(bytes, sizeof(bytes));
}

std::string randomId(size_t length) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string id(length, 'a');
    // randombytes_uniform draws without modulo bias, so each of the 36 characters is equally
    // likely.
    for (char& c : id) c = kAlphabet[randombytes_uniform(36)];
    return id;
}

double randomUnit() {
    uint64_t bits = 0;
    randombytes_buf(&bits, sizeof(bits));
    // Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53, so the
    // largest result is just below 1.
    return static_cast<double>(bits >> 11) * (1.0 / 9007199254740992.0);
}

std::string tokenHash(std::string_view token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return toHex(digest, sizeof(digest));
}

std::string hashPassword(std::string_view password, PasswordCost cost) {
    char out[crypto_pwhash_STRBYTES];
    unsigned long long ops = cost.opsLimit ? cost.opsLimit : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    size_t mem = cost.memLimit ? cost.memLimit : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        // An empty string signals failure, and verifyPassword rejects an empty hash.
        return std::string();
    }
    return std::string(out);
}

bool verifyPassword(const std::string& hash, std::string_view password) {
    // crypto_pwhash_str_verify reads a NUL-terminated string that fits in crypto_pwhash_STRBYTES,
    // so an empty or overlong hash is refused before the call.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

Sha1::Sha1() : context_(EVP_MD_CTX_new()) {
    // Failing to set up a digest context (out of memory, crypto library
    // unusable) leaves the server unable to verify anything.
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha1(), nullptr) != 1) {
        logger.fatal("Error initializing SHA-1.");
    }
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha1::update(const void* data, size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::string Sha1::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size receives the digest length, 20 bytes for SHA-1, which gives 40 hex digits.
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &size);
    return toHex(digest, size);
}

std::string sha1Hex(std::string_view bytes) {
    Sha1 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.finishHex();
}
