#pragma once
// Pass phrases kept as Argon2id hashes in the encoded form
// ("$argon2id$v=19$m=19456,t=2,p=1$SALT$HASH"): slow, salted, memory-hard,
// with the parameters inside, so a later change of them keeps old hashes
// readable.

#include <string>

// A new random salt each time. Throws std::runtime_error when the system
// gives no randomness.
std::string hashPassphrase(const std::string& passphrase);
// False for a wrong pass phrase and for a hash that is not one of ours.
// One check at a time in the whole program: each takes about 19 MiB, and a
// flood of logins must not take all the memory.
bool passphraseMatches(const std::string& passphrase, const std::string& encodedHash);
// Whether `encodedHash` has the form hashPassphrase() makes.
bool isPassphraseHash(const std::string& encodedHash);
