/*
 * Runs programs as child processes whose standard output and error come back through pipes: start
 * forks and executes, drain polls both pipes until they end or a deadline passes, and waitStatus
 * reaps the child or kills it at that deadline. runProgram does all three in one call.
 * BackgroundProgram keeps the pid and the read ends so readLine can take standard output a line at
 * a time, holding any extra bytes in pending_. wait returns pending_ plus the rest and marks the
 * program ended. Otherwise the destructor sends SIGTERM and waits up to five seconds.
 */
#include "ChildProcess.h"

#include "TargetCommand.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The child's pid and the read ends of its two pipes; whoever takes it must close both
// descriptors.
struct Started {
    pid_t pid;
    int outFd;
    int errFd;
};

Started start(const std::vector<std::string>& programAndArguments)
{
    const std::vector<std::string> arguments = targetCommand(programAndArguments);
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the original pipe ends out of the executed program, while the copies dup2
    // makes on 1 and 2 lose the flag and survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // argv points into `arguments`, which outlives the exec, and is built before fork so the child
    // only duplicates, opens and executes.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; waitStatus then reports exit status 127.
        _exit(127);
    }
    // The parent must drop its write ends, or read would never see end of file while the parent
    // itself still held a writer.
    close(out[1]);
    close(err[1]);
    return Started{pid, out[0], err[0]};
}

// Reads what is there from the open descriptors into the strings, waiting
// up to `until`. Closes a descriptor at its end. False when time ran out.
bool drain(int& outFd, std::string& out, int& errFd, std::string& err, Clock::time_point until,
           bool stopAtNewline)
{
    while (outFd >= 0 || errFd >= 0) {
        // Only standard output is checked, so readLine stops as soon as one whole line is
        // buffered.
        if (stopAtNewline && out.find('\n') != std::string::npos) {
            return true;
        }
        // Truncated to milliseconds, so less than 1 ms left counts as time run out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        // A descriptor already set to -1 is ignored by poll and gets no events.
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            return false;
        }
        int* descriptors[2] = {&outFd, &errFd};
        std::string* texts[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is accepted too, so the read after the writer closes returns 0 and the
            // descriptor gets closed.
            if (*descriptors[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(*descriptors[i], buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(*descriptors[i]);
                *descriptors[i] = -1;
            }
        }
    }
    return true;
}

// Polls with WNOHANG every 5 ms; a normal exit gives its code, a death by signal gives -1, and at
// the deadline or a waitpid failure the child is killed with SIGKILL and reaped, giving -1.
int waitStatus(pid_t pid, Clock::time_point until)
{
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 || Clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    Started child = start(arguments);
    ProgramResult result;
    // If drain runs out of time the still-open pipes are closed here, and waitStatus then finds
    // the deadline passed and kills the child.
    drain(child.outFd, result.out, child.errFd, result.err, until, false);
    if (child.outFd >= 0) close(child.outFd);
    if (child.errFd >= 0) close(child.errFd);
    result.exitStatus = waitStatus(child.pid, until);
    return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& arguments)
{
    Started child = start(arguments);
    pid_ = child.pid;
    outFd_ = child.outFd;
    errFd_ = child.errFd;
}

BackgroundProgram::~BackgroundProgram()
{
    if (!ended_) {
        kill(pid_, SIGTERM);
        wait(std::chrono::seconds(5));
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

std::string BackgroundProgram::readLine(std::chrono::milliseconds limit)
{
    std::string err;
    int noErr = -1;
    // With -1 for standard error, drain reads only standard output; error output stays in its pipe
    // until wait.
    drain(outFd_, pending_, noErr, err, Clock::now() + limit, true);
    const auto newline = pending_.find('\n');
    // A partial line stays in pending_ and is completed by a later call.
    if (newline == std::string::npos) {
        return {};
    }
    std::string line = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    return line;
}

void BackgroundProgram::sendSignal(int signal)
{
    if (!ended_) {
        kill(pid_, signal);
    }
}

ProgramResult BackgroundProgram::wait(std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    ProgramResult result;
    // Bytes already read but not yet returned as a line come first, ahead of whatever drain reads
    // next.
    result.out = pending_;
    pending_.clear();
    drain(outFd_, result.out, errFd_, result.err, until, false);
    result.exitStatus = waitStatus(pid_, until);
    // Set even when the child had to be killed, so the destructor never signals a reaped pid.
    ended_ = true;
    return result;
}
