#pragma once
// Programs run as separate processes, the way an integrator runs them:
// one to completion with its output captured, or one in the background
// (the simulator) whose first line says where it serves.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProgramResult {
    int exitStatus = -1;  // -1 when it was killed or did not end in time
    std::string out;
    std::string err;
};

// Runs `arguments` (program first) and waits at most `limit`; a program
// still running then is killed.
ProgramResult runProgram(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

class BackgroundProgram {
public:
    explicit BackgroundProgram(const std::vector<std::string>& arguments);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // The next line of standard output, without its newline; empty when
    // none came within `limit`.
    std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void sendSignal(int signal);
    // Waits for the end and gives the exit status (-1 when it did not end
    // in time and was killed) and the output not yet read.
    ProgramResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string pending_;
    bool ended_ = false;
};
