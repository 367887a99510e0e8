// Random tokens, token and content digests, and password hashing for the
// server. Tokens are 32 random bytes written as 64 lowercase hex digits; the
// database keeps only their SHA-256 digest, so a copy of the database gives
// no usable token. Passwords are stored as argon2id strings.
//
// Thread safety: every function is safe from any thread once cryptoInit has
// returned true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Initializes libsodium; false when the library cannot run (no entropy).
bool cryptoInit();

// A new random token (64 hex digits).
std::string randomToken();

// `length` random characters of [a-z0-9], uniformly distributed.
std::string randomId(size_t length);

// A uniform random number in [0, 1).
double randomUnit();

// SHA-256 of the token as 64 hex digits: the form under which tokens are stored.
std::string tokenHash(std::string_view token);

std::string toHex(const unsigned char* bytes, size_t size);

struct PasswordCost {
    unsigned long long opsLimit = 0;  // 0: libsodium's interactive limit
    size_t memLimit = 0;              // bytes; 0: libsodium's interactive limit
};

// The argon2id string of the password; empty when hashing failed (out of memory).
std::string hashPassword(std::string_view password, PasswordCost cost);

// True when the password matches an argon2id string made by hashPassword.
bool verifyPassword(const std::string& hash, std::string_view password);

// Incremental SHA-1, for the digest that storage uploads announce.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(const void* data, size_t size);
    // The digest as 40 lowercase hex digits; call once.
    std::string finishHex();

private:
    void* context_;  // EVP_MD_CTX
};

// SHA-1 of a whole byte string, as 40 hex digits.
std::string sha1Hex(std::string_view bytes);
