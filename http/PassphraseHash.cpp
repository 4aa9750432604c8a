/*
 * Hashes pass phrases with Argon2id into the library's encoded text and checks them against such
 * text. hashPassphrase fills a fresh salt from getrandom and encodes with fixed parameters.
 * passphraseMatches first runs isPassphraseHash, which bounds the parameters read from the text,
 * and only then verifies under one process-wide mutex, so verifications run one at a time.
 */
#include "http/PassphraseHash.h"

#include <argon2.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sys/random.h>
#include <vector>

namespace {

// The second of the parameter sets recommended for Argon2id: 19 MiB, two
// passes, one lane.
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKiB = 19 * 1024;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// A function-local static, so the mutex exists at its first use whatever the order of static
// initialisation.
std::mutex& checkingOneAtATime()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string hashPassphrase(const std::string& passphrase)
{
    unsigned char salt[kSaltBytes];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal: loop until all 16
    // are filled, retrying on EINTR and throwing on any other error.
    while (got < sizeof salt) {
        const ssize_t now = getrandom(salt + got, sizeof salt - got, 0);
        if (now < 0 && errno == EINTR) continue;
        if (now < 0) {
            throw std::runtime_error(std::string("no random salt: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(now);
    }
    // One byte beyond the reported length; the string returned below ends at the first NUL the
    // library writes.
    std::vector<char> encoded(
        argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id) + 1);
    const int result = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, passphrase.data(),
                                             passphrase.size(), salt, sizeof salt, kHashBytes,
                                             encoded.data(), encoded.size());
    if (result != ARGON2_OK) {
        throw std::runtime_error(std::string("cannot hash the pass phrase: ") +
                                 argon2_error_message(result));
    }
    return encoded.data();
}

bool passphraseMatches(const std::string& passphrase, const std::string& encodedHash)
{
    // Checked before the lock, so a malformed or out-of-bounds hash is refused without waiting for
    // it.
    if (!isPassphraseHash(encodedHash)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(checkingOneAtATime());
    return argon2id_verify(encodedHash.c_str(), passphrase.data(), passphrase.size()) ==
           ARGON2_OK;
}

bool isPassphraseHash(const std::string& encodedHash)
{
    // The library reads the parameters from the text: bound them, so a
    // hash in the users file cannot ask for gigabytes or hours.
    unsigned memory = 0, passes = 0, lanes = 0;
    int consumed = 0;
    // %n records how far the scan got only when the whole prefix matched through its last '$';
    // "$argon2id$v=19$m=19456,t=2,p=1$..." gives 19456, 2 and 1, all within bounds.
    if (std::sscanf(encodedHash.c_str(), "$argon2id$v=19$m=%u,t=%u,p=%u$%n", &memory, &passes,
                    &lanes, &consumed) != 3 ||
        consumed == 0) {
        return false;
    }
    return memory >= 8 && memory <= 256 * 1024 && passes >= 1 && passes <= 10 && lanes >= 1 &&
           lanes <= 8 && encodedHash.size() < 256;
}
