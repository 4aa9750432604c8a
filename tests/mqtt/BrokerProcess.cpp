/*
 * Runs a mosquitto broker as a child process for tests, with helpers that find a program and pick
 * a free port. The constructor fixes the port, writes mosquitto.conf from the options, makes a
 * password file when a user is given and then calls start(). start() launches the broker and polls
 * with a TCP connect until the port answers, making up to three launches. stop() resumes a frozen
 * broker, sends SIGTERM and returns its output. A non-null program_ means a broker is running;
 * pause() and resume() signal only then.
 */
#include "BrokerProcess.h"

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

bool accepts(int port)
{
    const int socketFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(socketFd);
    return ok;
}

}  // namespace

std::string programPath(const std::string& name)
{
    // An unset PATH counts as empty, and /usr/sbin and /usr/bin are searched after it.
    std::string directories = std::getenv("PATH") ? std::getenv("PATH") : "";
    directories += ":/usr/sbin:/usr/bin";
    std::size_t start = 0;
    // Empty entries are skipped by end > start. For example, PATH "/opt/x:" gives
    // "/opt/x::/usr/sbin:/usr/bin", which tries /opt/x, skips the empty entry, then tries
    // /usr/sbin and /usr/bin.
    while (start <= directories.size()) {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        const std::string candidate = directories.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    throw std::runtime_error(name + " is not installed (scripts/setup.sh installs it)");
}

int freeLoopbackPort()
{
    const int socketFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so bind lets the kernel pick a free port, and getsockname
    // reads that port back.
    if (bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(socketFd);
        throw std::runtime_error("no free loopback port");
    }
    socklen_t length = sizeof address;
    getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length);
    // Closing the socket frees the port for the broker, but another process could take it before
    // the broker binds.
    close(socketFd);
    return ntohs(address.sin_port);
}

BrokerProcess::BrokerProcess(const std::string& directory, BrokerOptions options)
    : directory_(directory), options_(std::move(options))
{
    // The port is fixed here once, so every later start() listens on the same port.
    port_ = options_.port != 0 ? options_.port : freeLoopbackPort();
    configPath_ = directory_ + "/mosquitto.conf";
    std::ofstream config(configPath_);
    // As root the broker would switch to its own user, which cannot write
    // the test's directory.
    if (geteuid() == 0) {
        config << "user root\n";
    }
    config << "listener " << port_ << " 127.0.0.1\n";
    if (options_.persistent) {
        // Persistence data goes into the scratch directory and is saved every second, so a restart
        // after stop() finds it.
        config << "persistence true\npersistence_location " << directory_ << "/\n"
               << "autosave_interval 1\n";
    }
    if (!options_.certFile.empty()) {
        config << "certfile " << options_.certFile << "\nkeyfile " << options_.keyFile << "\n";
    }
    if (options_.user.empty()) {
        config << "allow_anonymous true\n";
    } else {
        const std::string passwords = directory_ + "/passwords";
        // The password file is created empty first, because mosquitto_passwd -b adds a user to an
        // existing file.
        std::ofstream(passwords) << "";
        const ProgramResult made = runProgram(
            {programPath("mosquitto_passwd"), "-b", passwords, options_.user, options_.password});
        if (made.exitStatus != 0) {
            throw std::runtime_error("mosquitto_passwd failed: " + made.err + made.out);
        }
        config << "allow_anonymous false\npassword_file " << passwords << "\n";
    }
    // Extra lines are appended last, exactly as given.
    config << options_.extraConfig;
    // Closing flushes the configuration before start() launches mosquitto to read it.
    config.close();
    start();
}

BrokerProcess::~BrokerProcess() { stop(); }

std::string BrokerProcess::url() const
{
    return std::string(options_.certFile.empty() ? "mqtt" : "mqtts") + "://127.0.0.1:" +
           std::to_string(port_);
}

void BrokerProcess::start()
{
    // There are up to three launches; the loop ends as soon as program_ holds a broker that
    // answered.
    for (int attempt = 0; attempt < 3 && !program_; ++attempt) {
        program_ = std::make_unique<BackgroundProgram>(
            std::vector<std::string>{programPath("mosquitto"), "-c", configPath_});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The port is polled every 20 ms for up to 10 seconds. The wait ends early once kill(pid,
        // 0) fails.
        while (!accepts(port_) && std::chrono::steady_clock::now() < deadline) {
            if (kill(program_->pid(), 0) != 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A failed launch is terminated, and its stderr is kept in lastError_ for the exception
        // below. The 500 ms pause gives the port time to be released before the next attempt.
        if (!accepts(port_)) {
            // The port may still be held by the broker stopped a moment ago.
            program_->sendSignal(SIGTERM);
            lastError_ = program_->wait(std::chrono::seconds(5)).err;
            program_.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    if (!program_) {
        throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ": " +
                                 lastError_);
    }
}

void BrokerProcess::pause()
{
    if (program_) program_->sendSignal(SIGSTOP);
}

void BrokerProcess::resume()
{
    if (program_) program_->sendSignal(SIGCONT);
}

std::string BrokerProcess::stop()
{
    resume();  // a frozen broker does not end on SIGTERM
    if (!program_) {
        return "";
    }
    program_->sendSignal(SIGTERM);
    // The wait is at most 10 seconds; the broker's stdout and stderr are returned together.
    const ProgramResult result = program_->wait(std::chrono::seconds(10));
    program_.reset();
    return result.out + result.err;
}
