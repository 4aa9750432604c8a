#pragma once
// Where requests arrive: a TCP listener with its connections, or a serial
// line. The serving loop waits on every endpoint's descriptors at once and
// lets the endpoint read and answer what is ready.

#include <poll.h>
#include <vector>

class RequestHandler;

class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Appends the descriptors to wait on for input.
    virtual void watch(std::vector<pollfd>& descriptors) = 0;
    // Receives and answers the requests that are ready, and does what is
    // due (see msUntilDue); throws std::runtime_error when the line is lost
    // for good.
    virtual void serve(const std::vector<pollfd>& descriptors, RequestHandler& handler) = 0;
    // How long the loop may wait before serve() is due even without input
    // (a time-out to enforce); -1 = as long as it likes.
    virtual int msUntilDue() const { return -1; }
    // The bound TCP port, 0 for a serial line.
    virtual int port() const { return 0; }
};
