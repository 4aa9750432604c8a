#pragma once
// The people who may log in to the web outlet, kept in a JSON file named by
// the site file's "http" "users":
//   {"users": [{"name": "ana", "role": "operator", "hash": "$argon2id$..."}]}
// A viewer sees everything the page and the API show; an operator may also
// switch units and change their set-points. Pass phrases are kept only as
// Argon2id hashes (PassphraseHash.h); `quorlax-host --add-user` writes them.

#include <map>
#include <stdexcept>
#include <string>

enum class WebRole { Viewer, Operator };

// "viewer", "operator"
const char* roleName(WebRole role);

struct WebUser {
    std::string name;
    WebRole role = WebRole::Viewer;
    std::string hash;
};

using WebUsers = std::map<std::string, WebUser>;  // by name

class UsersFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Strictly: an unknown member, a name twice, a role or hash not ours are
// refused with the file, its line and the member. Throws UsersFileError.
WebUsers readUsersFile(const std::string& path);

// Adds the user, or replaces the one of that name, writing the file anew
// (readable by its owner only); the file is made when missing. The name is
// 1 to 64 letters, digits and . _ @ -; the pass phrase 8 to 1024 bytes.
// Throws UsersFileError saying what is wrong (the file's own errors too).
void addUser(const std::string& path, const std::string& name, const std::string& role,
             const std::string& passphrase);
// The name and role checks of addUser(), to make before asking for the pass
// phrase.
void checkNewUser(const std::string& name, const std::string& role);
