/*
 * Sets up and controls a throwaway PostgreSQL cluster for one test. The constructor creates the
 * data folder under the given directory and, when run as root, hands that folder and the log file
 * to the postgres user. It then runs initdb, starts the server with start() and creates the
 * database with createdb. Every tool goes through run(), which throws with the tool's output on a
 * nonzero exit. start() and stop() check running_, so repeated calls do nothing, and the port
 * chosen once in the constructor is reused on every restart.
 */
#include "PostgresProcess.h"

#include "BrokerProcess.h"
#include "ChildProcess.h"

#include <algorithm>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Only an effective user id of 0 gets the runuser prefix; for anyone else the command runs
// unchanged as the current user.
std::vector<std::string> asServerUser(std::vector<std::string> arguments)
{
    if (geteuid() != 0) {
        return arguments;
    }
    arguments.insert(arguments.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return arguments;
}

}  // namespace

std::string postgresBin()
{
    std::vector<std::string> found;
    std::error_code error;
    // With the error_code overload, a missing /usr/lib/postgresql gives an empty loop rather than
    // an exception, and the empty check below then throws.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        if (std::filesystem::exists(entry.path() / "bin" / "initdb")) {
            found.push_back((entry.path() / "bin").string());
        }
    }
    if (found.empty()) {
        throw std::runtime_error("PostgreSQL is not installed (scripts/setup.sh installs it)");
    }
    // The greatest path in string order is returned, so folders "15" and "16" yield ".../16/bin".
    std::sort(found.begin(), found.end());
    return found.back();
}

PostgresProcess::PostgresProcess(const std::string& directory, bool durable)
    : data_(directory + "/postgres"),
      log_(directory + "/postgres.log"),
      port_(freeLoopbackPort()),
      durable_(durable)
{
    std::filesystem::create_directories(data_);
    if (geteuid() == 0) {
        // The server's user must reach its folder and own it.
        const passwd* user = getpwnam("postgres");
        if (user == nullptr) {
            throw std::runtime_error("no user \"postgres\" (the postgresql package makes it)");
        }
        ::chmod(directory.c_str(), 0755);
        if (::chown(data_.c_str(), user->pw_uid, user->pw_gid) != 0 ||
            ::chown(directory.c_str(), 0, 0) != 0) {
            throw std::runtime_error("cannot give " + data_ + " to the postgres user");
        }
        // The log file is written by the server too.
        if (FILE* file = std::fopen(log_.c_str(), "a")) std::fclose(file);
        // The fopen in append mode above makes sure the log exists before this chown, without
        // emptying an existing log.
        if (::chown(log_.c_str(), user->pw_uid, user->pw_gid) != 0) {
            throw std::runtime_error("cannot give " + log_ + " to the postgres user");
        }
    }
    // Trust authentication with superuser "quorlax" lets connection() work without a password;
    // --no-sync skips flushing the new cluster to disk.
    run({postgresBin() + "/initdb", "-D", data_, "-U", "quorlax", "--auth=trust",
         "--encoding=UTF8", "--no-locale", "--no-sync"});
    start();
    // The server must already be running: -h names the data folder, which is where start() puts
    // the socket.
    run({postgresBin() + "/createdb", "-h", data_, "-p", std::to_string(port_), "-U", "quorlax",
         "quorlax"});
}

PostgresProcess::~PostgresProcess()
{
    // stop() throws through run() when pg_ctl fails, and an exception must not leave a destructor.
    try {
        stop();
    } catch (const std::exception&) {
        // The test's scratch directory goes anyway.
    }
}

std::string PostgresProcess::run(const std::vector<std::string>& arguments) const
{
    // Each tool gets 60 seconds. The error message names the command without the runuser prefix,
    // and only standard output is returned on success.
    const ProgramResult result = runProgram(asServerUser(arguments), std::chrono::seconds(60));
    if (result.exitStatus != 0) {
        std::string command;
        for (const auto& each : arguments) command += each + " ";
        throw std::runtime_error(command + "failed: " + result.out + result.err);
    }
    return result.out;
}

std::string PostgresProcess::connection() const
{
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=quorlax user=quorlax "
           "connect_timeout=5";
}

void PostgresProcess::start()
{
    if (running_) return;
    // -w blocks for up to 60 seconds until the server accepts connections. The -o string sets the
    // port, loopback-only listening and the socket folder, and turns fsync and full_page_writes
    // off unless durable_ is set.
    run({postgresBin() + "/pg_ctl", "-D", data_, "-l", log_, "-w", "-t", "60", "-o",
         "-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -k " + data_ +
             (durable_ ? "" : " -c fsync=off -c full_page_writes=off"),
         "start"});
    running_ = true;
}

void PostgresProcess::stop()
{
    if (!running_) return;
    // Fast mode disconnects clients instead of waiting for them to leave.
    run({postgresBin() + "/pg_ctl", "-D", data_, "-w", "-t", "60", "-m", "fast", "stop"});
    running_ = false;
}
