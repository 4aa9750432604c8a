/*
 * Reads and rewrites the JSON file of web users, each with a name, a role and a passphrase hash.
 * readUsersFile parses the file with comments allowed, then checks its shape member by member.
 * Each failure throws UsersFileError naming the file and the line of the offending value. addUser
 * validates the new entry and loads the existing file if there is one. It then adds or replaces
 * the user by name and writes the whole set back through a temporary file and a rename. The file
 * is rebuilt from the parsed users, so any comments it had are not written back.
 */
#include "http/UsersFile.h"

#include "http/PassphraseHash.h"
#include "host/StrictJson.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "ops.admin@site-2" passes; "a b" fails on the space, and a 65-character name fails on length.
bool isUserName(const std::string& name)
{
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                      c == '@' || c == '-';
           });
}

const char* const kUserNameRule = "1 to 64 letters, digits and . _ @ -";

// "users.json:4" for a value of the file's text.
std::string placeOf(const std::string& path, const std::string& content, const Json::Value& value)
{
    // The value's start offset is clamped into the text, then the newlines before it are counted
    // and 1 added: a value after two newlines gives "users.json:3".
    const auto offset = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
        value.getOffsetStart(), 0, static_cast<std::ptrdiff_t>(content.size())));
    return path + ":" +
           std::to_string(std::count(content.begin(), content.begin() + offset, '\n') + 1);
}

}  // namespace

// Any role other than Operator reads as "viewer".
const char* roleName(WebRole role) { return role == WebRole::Operator ? "operator" : "viewer"; }

WebUsers readUsersFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw UsersFileError("cannot read the users file " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    Json::Value root;
    // The parser's own error carries its location, so placeOf is not used here.
    if (const auto error = readStrictJson(content, root, JsonComments::Allowed)) {
        throw UsersFileError("the users file is not valid JSON: " + path + ":" +
                             error->located());
    }
    auto fail = [&](const Json::Value& value, const std::string& what) {
        throw UsersFileError(placeOf(path, content, value) + ": " + what);
    };
    // The root must have exactly one member, "users", holding an array.
    if (!root.isObject() || !root["users"].isArray() || root.size() != 1) {
        fail(root, "a users file is {\"users\": [{\"name\": ..., \"role\": ..., \"hash\": ...}]}");
    }
    WebUsers users;
    for (const Json::Value& entry : root["users"]) {
        if (!entry.isObject()) {
            fail(entry, "each user is an object with \"name\", \"role\" and \"hash\"");
        }
        // An unknown member is reported at the line of its value.
        for (const std::string& member : entry.getMemberNames()) {
            if (member != "name" && member != "role" && member != "hash") {
                fail(entry[member], "member \"" + member +
                                        "\" is not known; use \"hash\", \"name\", \"role\"");
            }
        }
        const Json::Value& name = entry["name"];
        if (!name.isString() || !isUserName(name.asString())) {
            // A missing member reads as null and has no place of its own, so the enclosing entry's
            // line is given instead.
            fail(name.isNull() ? entry : name,
                 std::string("\"name\" must be ") + kUserNameRule);
        }
        const std::string who = "user \"" + name.asString() + "\": ";
        if (users.count(name.asString()) != 0) {
            fail(name, who + "the name is given twice");
        }
        const Json::Value& role = entry["role"];
        if (!role.isString() || (role.asString() != "viewer" && role.asString() != "operator")) {
            fail(role.isNull() ? entry : role, who + "\"role\" must be \"viewer\" or \"operator\"");
        }
        const Json::Value& hash = entry["hash"];
        if (!hash.isString() || !isPassphraseHash(hash.asString())) {
            fail(hash.isNull() ? entry : hash,
                 who + "\"hash\" must be an Argon2id hash as quorlax-host --add-user writes it");
        }
        users[name.asString()] = {name.asString(),
                                  role.asString() == "operator" ? WebRole::Operator
                                                                : WebRole::Viewer,
                                  hash.asString()};
    }
    return users;
}

void checkNewUser(const std::string& name, const std::string& role)
{
    if (!isUserName(name)) {
        throw UsersFileError("the user name \"" + name + "\" is not allowed: use " +
                             kUserNameRule);
    }
    if (role != "viewer" && role != "operator") {
        throw UsersFileError("the role must be \"viewer\" or \"operator\", not \"" + role + "\"");
    }
}

void addUser(const std::string& path, const std::string& name, const std::string& role,
             const std::string& passphrase)
{
    checkNewUser(name, role);
    // The limits count bytes, not characters.
    if (passphrase.size() < 8 || passphrase.size() > 1024) {
        throw UsersFileError("the pass phrase must have 8 to 1024 bytes, not " +
                             std::to_string(passphrase.size()));
    }
    WebUsers users;
    // A missing file starts an empty set; an existing file must pass every check in readUsersFile,
    // or this throws before anything is written.
    if (::access(path.c_str(), F_OK) == 0) {
        users = readUsersFile(path);
    }
    // An existing user with the same name gets the new role and hash.
    users[name] = {name, role == "operator" ? WebRole::Operator : WebRole::Viewer,
                   hashPassphrase(passphrase)};
    Json::Value list(Json::arrayValue);
    for (const auto& entry : users) {
        Json::Value user(Json::objectValue);
        user["name"] = entry.second.name;
        user["role"] = roleName(entry.second.role);
        user["hash"] = entry.second.hash;
        list.append(user);
    }
    Json::Value root(Json::objectValue);
    root["users"] = list;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    const std::string text = Json::writeString(writer, root) + "\n";
    // Written beside the file and renamed over it: a reader sees the old
    // file or the new one, never half of one.
    const std::string temporary = path + ".new";
    // O_TRUNC clears any leftover temporary file; mode 0600 applies only when the file is created.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw UsersFileError("cannot write the users file " + temporary + ": " +
                             std::strerror(errno));
    }
    // The text must go out in one write of every byte, and fsync runs before the rename so the new
    // content is on disk before it replaces the old file.
    const bool written = ::write(fd, text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd) == 0;
    // errno is kept before close, which can change it.
    const int writeError = errno;
    ::close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // The error reported is the rename's errno, or the saved one when writing or fsync failed;
        // the temporary file is removed in either case.
        const int error = written ? errno : writeError;
        ::unlink(temporary.c_str());
        throw UsersFileError("cannot write the users file " + path + ": " + std::strerror(error));
    }
}
