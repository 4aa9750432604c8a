/*
 * Serves HTTP/1.1 over plain sockets with one gate thread and a pool of worker threads. The gate
 * polls the listening socket and every connection still sending its request, and reads heads and
 * bodies into Incoming records. It applies the limits on connections, slow clients, head size and
 * time, and moves complete requests into the job queue. Workers take jobs, build an HttpRequest,
 * call the handler and write the answer with Connection: close. The mutex guards the queue, the
 * set being served and the stop flag, and a pipe wakes the gate from poll.
 */
#include "http/HttpServer.h"

#include "http/QueryString.h"
#include "http/RequestHead.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// mg_init_library runs at most once in the process, however many servers or threads call this.
void initialiseCivetwebOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mg_init_library(0); });
}

namespace {

using Clock = std::chrono::steady_clock;

// An answer larger than this gives its memory back to the system after it
// is written: a few large answers must not leave the program holding their
// peak for good.
constexpr std::size_t kLargeAnswerBytes = 1 << 20;

// On glibc, malloc_trim returns freed heap to the system; elsewhere this does nothing.
void giveMemoryBack()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Gives the address's numeric text and, when `port` is not null, its port in host order. A family
// other than AF_INET6 is read as IPv4.
std::string addressText(const sockaddr_storage& address, int* port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        if (port != nullptr) {
            *port = ntohs(v6.sin6_port);
        }
        // A text of ::ffff: followed by a dotted IPv4 address loses its prefix; one with that
        // prefix but no dot keeps its IPv6 form.
        const std::string full = text;
        // An IPv4 client on an IPv6 socket is named as IPv4.
        return full.compare(0, 7, "::ffff:") == 0 && full.find('.') != std::string::npos
                   ? full.substr(7)
                   : full;
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    if (port != nullptr) {
        *port = ntohs(v4.sin_port);
    }
    return text;
}

// A connection from its accept until its request is complete.
struct Incoming {
    // Set to -1 once the connection is closed; the gate's loop then drops the record.
    int fd = -1;
    std::string client;
    int clientPort = 0;
    std::string local;  // the address the client reached this server at
    Clock::time_point since;
    // Everything received so far: the head, then the body after headBytes.
    std::string bytes;
    std::size_t headBytes = 0;  // once the head is complete: its length
    std::optional<RequestHead> head;
    // The length of the body the head announced, already checked against the body limit.
    std::size_t bodyBytes = 0;
    std::optional<HeadRefusal> refused;  // answered with this, nothing served
    bool complete() const
    {
        // A refused request is complete at once, so it is answered without reading further.
        // Otherwise the head must be parsed and every announced body byte present; extra bytes are
        // allowed.
        return refused.has_value() || (head && bytes.size() >= headBytes + bodyBytes);
    }
};

// Writes to a blocking socket whose sends time out, within one deadline for
// the whole answer.
class SocketWriter : public BodyWriter {
public:
    // When chunked, each piece is framed as an HTTP/1.1 chunk; otherwise pieces go out as they
    // are.
    SocketWriter(int fd, Clock::time_point deadline, bool chunked)
        : fd_(fd), deadline_(deadline), chunked_(chunked)
    {
    }

    // Sends until all bytes are out, resuming after partial sends and EINTR. A failed send,
    // including one ended by the socket's send timeout, or a passed deadline sets ok_ false for
    // good, so every later write returns false at once.
    bool raw(const char* data, std::size_t size)
    {
        while (ok_ && size > 0) {
            if (Clock::now() > deadline_) {
                ok_ = false;
                break;
            }
            // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
            const ssize_t wrote = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (wrote <= 0) {
                if (wrote < 0 && errno == EINTR) {
                    continue;
                }
                ok_ = false;
                break;
            }
            data += wrote;
            size -= static_cast<std::size_t>(wrote);
            written_ += static_cast<std::size_t>(wrote);
        }
        return ok_;
    }

    bool write(const std::string& piece) override
    {
        // An empty piece is not framed, because as a chunk it would be the zero-length chunk that
        // ends the body.
        if (piece.empty()) {
            return ok_;
        }
        if (!chunked_) {
            return raw(piece.data(), piece.size());
        }
        char size[24];
        // The size line is hexadecimal: a 300-byte piece goes out as 12c and CRLF, its bytes, then
        // CRLF.
        const int length = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return raw(size, static_cast<std::size_t>(length)) && raw(piece.data(), piece.size()) &&
               raw("\r\n", 2);
    }

    // The zero-length chunk closes a chunked body; unchunked there is nothing to add. Leaving it
    // out is how a stream shows the client it was cut short.
    bool finish() { return chunked_ ? raw("0\r\n\r\n", 5) : ok_; }
    // Counts every byte sent, chunk framing included.
    std::size_t written() const { return written_; }

private:
    int fd_;
    Clock::time_point deadline_;
    bool chunked_;
    bool ok_ = true;
    std::size_t written_ = 0;
};

}  // namespace

struct HttpServer::Core {
    Core(HttpHandler handler, HttpLimits limits) : handler(std::move(handler)), limits(limits) {}

    HttpHandler handler;
    HttpLimits limits;
    int listenFd = -1;
    // A non-blocking pipe: a byte written to [1] makes [0] readable and ends the gate's poll
    // early.
    int wakeFds[2] = {-1, -1};
    int port = 0;
    // This machine's name in lower case, one of the hosts ownAuthority accepts.
    std::string hostName;
    // answered and refused are atomics because the accessors read them from other threads without
    // the mutex.
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> refused{0};

    std::mutex mutex;  // guards the fields below
    std::condition_variable jobReady;
    std::deque<Incoming> jobs;
    std::set<int> serving;  // connections a worker is answering
    bool stopping = false;

    std::thread gate;
    std::vector<std::thread> workers;

    void wake() const
    {
        const char byte = 1;
        // The result is ignored, since a full pipe already holds a wake the gate has not drained.
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFds[1], &byte, 1);
    }

    void gateLoop();
    void acceptAll(std::list<Incoming>& reading);
    void readFrom(Incoming& connection) const;
    void examine(Incoming& connection) const;
    void closeTimedOut(std::list<Incoming>& reading);
    bool slow(const Incoming& connection, Clock::time_point now) const;
    void shedSlowSurplus(std::list<Incoming>& reading);
    bool handOver(std::list<Incoming>& reading);

    void workerLoop();
    void serve(Incoming& connection);
    HttpResponse answer(const Incoming& connection, HttpRequest& request) const;
    HttpResponse route(const HttpRequest& request) const;
    bool ownAuthority(const AbsoluteTarget& target, const std::string& local) const;
    // The body's bytes written.
    std::size_t send(int fd, const std::string& method, int minorVersion,
                     const HttpResponse& response);
};

// Everything that can fail is done before any thread starts, so a throw leaves no thread running,
// and fail closes the listening socket if one was made.
HttpServer::HttpServer(const ListenAddress& address, HttpHandler handler, HttpLimits limits)
    : address_(address), core_(std::make_unique<Core>(std::move(handler), limits))
{
    const std::string listening = address_.bindText();
    const auto fail = [&](const std::string& why) {
        if (core_->listenFd >= 0) {
            ::close(core_->listenFd);
        }
        throw HttpServerError("cannot serve the status page at " + listening + ": " + why +
                              " (is the port in use, or the address not one of this machine?)");
    };
    sockaddr_storage bound{};
    socklen_t boundSize = 0;
    if (address_.ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(address_.port));
        if (::inet_pton(AF_INET6, address_.host.c_str(), &v6.sin6_addr) != 1) {
            fail("not an IPv6 address");
        }
        boundSize = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(address_.port));
        if (::inet_pton(AF_INET, address_.host.c_str(), &v4.sin_addr) != 1) {
            fail("not an IPv4 address");
        }
        boundSize = sizeof v4;
    }
    core_->listenFd =
        ::socket(bound.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (core_->listenFd < 0) {
        fail(std::strerror(errno));
    }
    const int on = 1;
    ::setsockopt(core_->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address_.ipv6) {
        ::setsockopt(core_->listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(core_->listenFd, reinterpret_cast<sockaddr*>(&bound), boundSize) != 0 ||
        ::listen(core_->listenFd, 128) != 0) {
        fail(std::strerror(errno));
    }
    // With port 0 the system chooses the port; getsockname reads back the one in use, which port()
    // reports.
    sockaddr_storage actual{};
    socklen_t actualSize = sizeof actual;
    ::getsockname(core_->listenFd, reinterpret_cast<sockaddr*>(&actual), &actualSize);
    addressText(actual, &port_);
    core_->port = port_;
    // The buffer is zeroed and gethostname is given one byte less, so the name stays
    // NUL-terminated even when cut.
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) == 0) {
        core_->hostName = name;
        for (char& c : core_->hostName) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (::pipe2(core_->wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail(std::strerror(errno));
    }
    // The threads get the raw Core pointer: core_ owns the Core, and stop joins the threads before
    // it goes.
    Core* core = core_.get();
    core_->gate = std::thread([core] { core->gateLoop(); });
    for (int i = 0; i < core_->limits.threads; ++i) {
        core_->workers.emplace_back([core] { core->workerLoop(); });
    }
}

HttpServer::~HttpServer() { stop(); }

std::size_t HttpServer::answered() const { return core_->answered.load(); }
std::size_t HttpServer::refusedConnections() const { return core_->refused.load(); }

void HttpServer::stop()
{
    // A second call finds the gate already joined and returns, so the destructor after an explicit
    // stop does nothing.
    if (!core_ || !core_->gate.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->stopping = true;
        // An answer on its way to a slow reader ends now, not at its deadline.
        for (int fd : core_->serving) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Waking the gate from poll and every idle worker lets each see stopping and leave its loop.
    core_->wake();
    core_->jobReady.notify_all();
    core_->gate.join();
    for (std::thread& worker : core_->workers) {
        worker.join();
    }
    // Jobs still queued were never answered. They are closed only after every thread has joined,
    // so no thread touches a closed descriptor.
    for (Incoming& left : core_->jobs) {
        ::close(left.fd);
    }
    core_->jobs.clear();
    ::close(core_->listenFd);
    ::close(core_->wakeFds[0]);
    ::close(core_->wakeFds[1]);
}

// ---- the gate: accepting and reading request heads ----

void HttpServer::Core::gateLoop()
{
    std::list<Incoming> reading;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                break;
            }
        }
        // The wake pipe is always slot 0. The listening socket is slot 1 only while there is room
        // for another reading connection; when the gate is full, new clients wait in the kernel's
        // queue.
        std::vector<pollfd> waiting{{wakeFds[0], POLLIN, 0}};
        const bool room = reading.size() < static_cast<std::size_t>(limits.readingConnections);
        if (room) {
            waiting.push_back({listenFd, POLLIN, 0});
        }
        std::vector<Incoming*> owners;
        // Complete connections waiting for room in the queue are not polled, so nothing more is
        // read from them. owners[k] belongs to slot first + k.
        for (Incoming& connection : reading) {
            if (!connection.complete()) {
                waiting.push_back({connection.fd, POLLIN, 0});
                owners.push_back(&connection);
            }
        }
        // Wakes at least every 100 ms for the time limits and waiting hand-overs.
        ::poll(waiting.data(), waiting.size(), 100);
        if (waiting[0].revents != 0) {
            char drained[64];
            // Drains every wake byte so the pipe does not keep poll returning at once.
            while (::read(wakeFds[0], drained, sizeof drained) > 0) {
            }
        }
        const std::size_t first = room ? 2 : 1;
        for (std::size_t i = first; i < waiting.size(); ++i) {
            if (waiting[i].revents != 0) {
                readFrom(*owners[i - first]);
            }
        }
        if (room && waiting[1].revents != 0) {
            // New connections are read once inside acceptAll itself, not from this round's poll
            // results.
            acceptAll(reading);
        }
        for (auto it = reading.begin(); it != reading.end();) {
            if (it->fd < 0) {
                it = reading.erase(it);  // the client went away
            } else {
                ++it;
            }
        }
        // Each round ends with the limits: timed-out requests are answered 408, complete ones move
        // to the queue if it has room, and a full gate sheds surplus slow connections.
        closeTimedOut(reading);
        handOver(reading);
        shedSlowSurplus(reading);
    }
    for (Incoming& connection : reading) {
        ::close(connection.fd);
    }
}

void HttpServer::Core::acceptAll(std::list<Incoming>& reading)
{
    const auto now = Clock::now();
    // Accepts until the gate is full or accept4 fails; accepted sockets are non-blocking like the
    // listening one.
    while (reading.size() < static_cast<std::size_t>(limits.readingConnections)) {
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerSize,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // none waiting (or no descriptor left: they wait in the kernel's queue)
        }
        Incoming connection;
        connection.fd = fd;
        connection.since = now;
        connection.client = addressText(peer, &connection.clientPort);
        // While the gate is half full, a client holding enough connections
        // that are slow to send their head gets no more until they end.
        int slowOnes = 0;
        // For example, with readingConnections 64 the count starts once 32 are reading. With
        // slowPerClient 3, an address already holding 3 slow connections has this one closed at
        // once and counted as refused.
        if (reading.size() * 2 >= static_cast<std::size_t>(limits.readingConnections)) {
            for (const Incoming& other : reading) {
                if (other.client == connection.client && slow(other, now)) {
                    ++slowOnes;
                }
            }
        }
        if (slowOnes >= limits.slowPerClient) {
            ::close(fd);
            ++refused;
            continue;
        }
        // The local address is kept for ownAuthority, which checks an absolute request target
        // against it.
        sockaddr_storage local{};
        socklen_t localSize = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize);
        connection.local = addressText(local, nullptr);
        reading.push_back(std::move(connection));
        readFrom(reading.back());  // a quick client's request is there already
        // readFrom closes a client already gone and marks it with -1, so it is dropped at once.
        if (reading.back().fd < 0) {
            reading.pop_back();
        }
    }
}

void HttpServer::Core::readFrom(Incoming& connection) const
{
    char buffer[16384];
    // Reads only until the request is complete; anything after it is left unread in the socket.
    while (!connection.complete()) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
        // 0 means the peer closed, and any error other than would-block or EINTR is treated the
        // same way.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(connection.fd);  // gone before its request was whole
            connection.fd = -1;
            return;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Would block: there is nothing more for now, and poll will tell the gate when there
            // is.
            return;
        }
        connection.bytes.append(buffer, static_cast<std::size_t>(got));
        // Every received chunk is looked at again, because the head's end may arrive split across
        // reads.
        examine(connection);
    }
}

void HttpServer::Core::examine(Incoming& connection) const
{
    if (connection.head) {
        return;  // the body is still coming
    }
    // The head ends at the first blank line, and headBytes counts that line too. For the request
    // line GET / HTTP/1.1, a Host: a field and the blank line, the end is found at 23 and
    // headBytes is 27.
    const auto end = connection.bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        // With no end found yet, the bytes so far are all head, so more than the limit can never
        // fit and the answer is 431.
        if (connection.bytes.size() > limits.requestHeadBytes) {
            connection.refused = HeadRefusal{
                431, "the request head is longer than the " +
                         std::to_string(limits.requestHeadBytes) + " bytes this server reads"};
        }
        return;
    }
    connection.headBytes = end + 4;
    // The end can arrive in the same read as bytes past the limit, so the head that was found is
    // checked again.
    if (connection.headBytes > limits.requestHeadBytes) {
        connection.refused = HeadRefusal{
            431, "the request head is longer than the " + std::to_string(limits.requestHeadBytes) +
                     " bytes this server reads"};
        return;
    }
    auto parsed = parseRequestHead(connection.bytes.substr(0, connection.headBytes));
    if (auto* refusal = std::get_if<HeadRefusal>(&parsed)) {
        connection.refused = *refusal;
        return;
    }
    RequestHead head = std::get<RequestHead>(std::move(parsed));
    // bodyLength gives either the body's size or a refusal, judged against limits.bodyBytes.
    const auto length = bodyLength(head, limits.bodyBytes);
    if (const auto* refusal = std::get_if<HeadRefusal>(&length)) {
        connection.refused = *refusal;
        return;
    }
    connection.bodyBytes = std::get<std::size_t>(length);
    // head is set last, because complete() takes a set head to mean bodyBytes is known.
    connection.head = std::move(head);
}

// Slow means still incomplete after slowAfterMs. A complete connection is never slow, however long
// it waits for the queue.
bool HttpServer::Core::slow(const Incoming& connection, Clock::time_point now) const
{
    return !connection.complete() &&
           now - connection.since > std::chrono::milliseconds(limits.slowAfterMs);
}

void HttpServer::Core::shedSlowSurplus(std::list<Incoming>& reading)
{
    if (reading.size() < static_cast<std::size_t>(limits.readingConnections)) {
        return;
    }
    // Full: each address keeps its first few slow connections, the rest
    // make room for other clients.
    const auto now = Clock::now();
    // Counts slow connections per address in list order, which is accept order. With slowPerClient
    // 2, an address with 5 slow ones keeps its two oldest and loses three.
    std::map<std::string, int> slowByClient;
    for (auto it = reading.begin(); it != reading.end();) {
        if (slow(*it, now) && ++slowByClient[it->client] > limits.slowPerClient) {
            ::close(it->fd);
            ++refused;
            it = reading.erase(it);
        } else {
            ++it;
        }
    }
}

void HttpServer::Core::closeTimedOut(std::list<Incoming>& reading)
{
    const auto now = Clock::now();
    for (auto it = reading.begin(); it != reading.end();) {
        // The request time counts from accept and covers the head and the body together.
        if (!it->complete() && now - it->since > std::chrono::milliseconds(limits.requestTimeoutMs)) {
            // Said without waiting: a client too slow to send is not waited
            // for to read either.
            const std::string body = jsonError(408, "the request did not arrive whole within " +
                                                        std::to_string(limits.requestTimeoutMs) +
                                                        " ms")
                                         .body;
            const std::string text = "HTTP/1.1 408 " + std::string(statusText(408)) +
                                     "\r\nContent-Type: application/json; charset=utf-8"
                                     "\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                     body;
            [[maybe_unused]] const ssize_t ignored =
                ::send(it->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(it->fd);
            // A 408 counts as answered, not refused, because a response was sent.
            ++answered;
            it = reading.erase(it);
        } else {
            ++it;
        }
    }
}

// Moves complete connections to the job queue while it holds fewer than queuedConnections. The
// rest stay in reading, unpolled, until a worker's wake lets the gate try again.
bool HttpServer::Core::handOver(std::list<Incoming>& reading)
{
    bool handed = false;
    std::unique_lock<std::mutex> lock(mutex);
    for (auto it = reading.begin(); it != reading.end();) {
        if (it->complete() && jobs.size() < static_cast<std::size_t>(limits.queuedConnections)) {
            jobs.push_back(std::move(*it));
            it = reading.erase(it);
            handed = true;
        } else {
            ++it;
        }
    }
    lock.unlock();
    if (handed) {
        // Notifies after the lock is let go, so woken workers do not at once block on it.
        jobReady.notify_all();
    }
    return handed;
}

// ---- the workers: answering complete requests ----

void HttpServer::Core::workerLoop()
{
    while (true) {
        Incoming connection;
        {
            std::unique_lock<std::mutex> lock(mutex);
            jobReady.wait(lock, [&] { return stopping || !jobs.empty(); });
            // Stopping takes precedence over queued jobs; those are left for stop to close.
            if (stopping) {
                return;
            }
            connection = std::move(jobs.front());
            jobs.pop_front();
            // Listed in serving so that stop can shut the socket down under a worker that is
            // blocked writing to it.
            serving.insert(connection.fd);
        }
        wake();  // the gate may hand over what waited for room
        serve(connection);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Removed from serving before close, so stop never shuts down a descriptor number the
            // system may already have given to a new connection.
            serving.erase(connection.fd);
        }
        ::close(connection.fd);
    }
}

void HttpServer::Core::serve(Incoming& connection)
{
    const int fd = connection.fd;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The socket becomes blocking for writing, with a send timeout of requestTimeoutMs: 2500 gives
    // 2 s and 500000 µs.
    timeval limit{limits.requestTimeoutMs / 1000, (limits.requestTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    HttpRequest request;
    request.client = connection.client;
    request.clientPort = connection.clientPort;
    std::size_t bodySize = 0;
    {
        // The response lives only in this block, so a large body is freed before memory is given
        // back.
        const HttpResponse response = answer(connection, request);
        // A request refused before its head was parsed has no version and is answered as HTTP/1.1.
        bodySize =
            send(fd, request.method, connection.head ? connection.head->minorVersion : 1, response);
    }
    // The request's bytes are released too, before the trim.
    connection.bytes = std::string();
    if (bodySize >= kLargeAnswerBytes) {
        giveMemoryBack();
    }

    // Ends the answer, and reads what the client still sends (a body not
    // taken) for a moment, so closing does not reset the connection before
    // the client has read the answer.
    ::shutdown(fd, SHUT_WR);
    // Waits up to 200 ms in 50 ms polls and stops early when the client closes or a read fails.
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    char buffer[4096];
    while (Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) {
            continue;
        }
        if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
            break;
        }
    }
    // Closed by the worker once it is no longer among those being answered.
}

HttpResponse HttpServer::Core::answer(const Incoming& connection, HttpRequest& request) const
{
    if (connection.refused) {
        // A refused request is answered as a GET, so send writes its error body in full.
        request.method = "GET";
        return jsonError(connection.refused->status, connection.refused->message);
    }
    const RequestHead& head = *connection.head;
    request.method = head.method;
    request.fields = head.fields;
    request.body = connection.bytes.substr(connection.headBytes, connection.bodyBytes);
    std::string target = head.target;
    // The asterisk form is answered only for OPTIONS, with an empty 200 that lists the methods; no
    // route is called.
    if (target == "*") {
        if (head.method != "OPTIONS") {
            return jsonError(400, "the target * is for OPTIONS only, not " + head.method);
        }
        HttpResponse options;
        options.body = "";
        options.contentType = "text/plain; charset=utf-8";
        options.headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");
        return options;
    }
    // A target that does not start with / is taken as an absolute URL. It must name this server,
    // and its path and query are then served like any other target.
    if (target[0] != '/') {
        const auto absolute = splitAbsoluteTarget(target);
        if (!absolute) {
            return jsonError(400, "the request target is neither a path (/api/units) nor an "
                                  "absolute http URL");
        }
        if (!ownAuthority(*absolute, connection.local)) {
            return jsonError(421, "this server is not " + absolute->host + ":" +
                                      std::to_string(absolute->port) + "; it answers at port " +
                                      std::to_string(port));
        }
        target = absolute->rest;
    }
    const auto question = target.find('?');
    // The query stays encoded for the route; only the path is decoded.
    request.query = question == std::string::npos ? "" : target.substr(question + 1);
    try {
        request.path = percentDecoded(target.substr(0, question), "path", false);
    } catch (const std::invalid_argument& error) {
        return jsonError(400, error.what());
    }
    if (request.path.find('\0') != std::string::npos) {
        return jsonError(400, "the path holds an escaped NUL (%00)");
    }
    return route(request);
}

bool HttpServer::Core::ownAuthority(const AbsoluteTarget& target, const std::string& local) const
{
    if (target.port != port) {
        return false;
    }
    const bool loopback = local.compare(0, 4, "127.") == 0 || local == "::1";
    return target.host == local || (loopback && target.host == "localhost") ||
           (!hostName.empty() && target.host == hostName);
}

HttpResponse HttpServer::Core::route(const HttpRequest& request) const
{
    // Other methods get 405 with an Allow header, before the query is looked at.
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
        HttpResponse refused = jsonError(405, "this server takes GET, HEAD and POST, not " +
                                                  request.method);
        refused.headers.emplace_back("Allow", "GET, HEAD, POST");
        return refused;
    }
    // An over-long query is refused here, before any route parses it.
    if (request.query.size() > limits.queryBytes) {
        return jsonError(414, "the query has " + std::to_string(request.query.size()) +
                                  " bytes, more than the " + std::to_string(limits.queryBytes) +
                                  " this server reads");
    }
    // A route's exception becomes a 500 that carries its message, so the worker goes on to its
    // next job.
    try {
        return handler(request);
    } catch (const std::exception& error) {
        return jsonError(500, std::string("the request failed: ") + error.what());
    }
}

std::size_t HttpServer::Core::send(int fd, const std::string& method, int minorVersion,
                                   const HttpResponse& response)
{
    // HTTP/1.0 knows no chunks: a streamed body then ends where the
    // connection does.
    const bool streamed = static_cast<bool>(response.streamBody);
    // A streamed HTTP/1.0 answer gets neither Content-Length nor chunks, so its end is the close.
    const bool chunked = streamed && minorVersion >= 1;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       statusText(response.status) + "\r\nContent-Type: " + response.contentType;
    if (!streamed) {
        // For HEAD, the length of the body that would have been sent is still given.
        head += "\r\nContent-Length: " + std::to_string(response.body.size());
    } else if (chunked) {
        head += "\r\nTransfer-Encoding: chunked";
    }
    head += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
            "\r\nConnection: close\r\n";
    for (const auto& header : response.headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    head += "\r\n";
    // The head goes out unchunked through its own writer. A streamed body gets a second writer
    // with a fresh deadline of answerTimeoutMs, chunked only for HTTP/1.1.
    SocketWriter writer(fd, Clock::now() + std::chrono::milliseconds(limits.answerTimeoutMs),
                        false);
    writer.raw(head.data(), head.size());
    std::size_t bodySize = response.body.size();
    // HEAD gets the head alone, and a streamed body's function is not called then.
    if (method != "HEAD") {
        if (streamed) {
            SocketWriter body(fd, Clock::now() + std::chrono::milliseconds(limits.answerTimeoutMs),
                              chunked);
            // The last chunk is written only when the stream finished, so a stream cut short
            // reaches an HTTP/1.1 client without it.
            if (response.streamBody(body)) {
                body.finish();
            }
            // For streams the size is the bytes sent, framing included; for other answers it is
            // the body's length even when writing failed.
            bodySize = body.written();
        } else {
            writer.raw(response.body.data(), response.body.size());
        }
    }
    // Counted whether or not the client received the whole answer.
    ++answered;
    return bodySize;
}
