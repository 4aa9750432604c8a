/*
 * Opens a pseudo-terminal pair, unlocks it, opens the slave side by its path and sets it to raw
 * mode. The object owns both descriptors until they are released or it is destroyed. Each failing
 * step throws with the step's name and the errno text. The local object is fully built before any
 * step, so a throw closes whatever it had opened.
 */
#include "sim/PseudoTerminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace {

std::runtime_error ptyError(const std::string& what)
{
    // errno must still hold the failed call's code, so this has to run straight after that call.
    return std::runtime_error("cannot open a pseudo-terminal: " + what + ": " +
                              std::strerror(errno));
}

}  // namespace

PseudoTerminal PseudoTerminal::open()
{
    PseudoTerminal terminal;
    terminal.master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.master_ < 0) {
        throw ptyError("posix_openpt");
    }
    if (grantpt(terminal.master_) != 0 || unlockpt(terminal.master_) != 0) {
        throw ptyError("unlockpt");
    }
    char path[128] = {};
    if (ptsname_r(terminal.master_, path, sizeof(path)) != 0) {
        throw ptyError("ptsname");
    }
    terminal.slavePath_ = path;
    // The slave side is opened here so the raw settings below can be applied through it.
    terminal.slave_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.slave_ < 0) {
        throw ptyError(terminal.slavePath_);
    }
    // No echo and no line editing: Modbus frames are binary.
    termios settings{};
    if (tcgetattr(terminal.slave_, &settings) != 0) {
        throw ptyError("tcgetattr");
    }
    cfmakeraw(&settings);
    if (tcsetattr(terminal.slave_, TCSANOW, &settings) != 0) {
        throw ptyError("tcsetattr");
    }
    return terminal;
}

PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : master_(other.master_), slave_(other.slave_), slavePath_(std::move(other.slavePath_))
{
    // The moved-from object closes nothing, so each descriptor is closed once.
    other.master_ = -1;
    other.slave_ = -1;
}

PseudoTerminal::~PseudoTerminal()
{
    if (slave_ >= 0) {
        ::close(slave_);
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

int PseudoTerminal::releaseMaster()
{
    // Once released, the destructor skips this descriptor.
    const int descriptor = master_;
    master_ = -1;
    return descriptor;
}

int PseudoTerminal::releaseSlave()
{
    const int descriptor = slave_;
    slave_ = -1;
    return descriptor;
}
