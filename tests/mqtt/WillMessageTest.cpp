// A controller that dies without a goodbye: the broker publishes its will.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "PublisherSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

WriteQueueing acceptAll(unsigned, const WriteCommand&, MqttPublisher::WriteDone) { return {}; }

TEST(WillMessage, AControllerKilledIsAnnouncedOffline)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    // Forked before this process has threads of its own.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The controller: connects, says so, and waits to be killed.
        close(ready[0]);
        MqttPublisher publisher(testSettings(broker.url()), scratch.file("site.sqlite"), {},
                                acceptAll, nullptr);
        publisher.start();
        if (eventually([&] { return publisher.statistics().acknowledgements >= 1; })) {
            (void)write(ready[1], "x", 1);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char signal = 0;
    const bool connected = read(ready[0], &signal, 1) == 1;
    close(ready[0]);
    if (!connected) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the controller did not connect";
    }
    TestSubscriber subscriber(broker.port(), {"test/site/status"});
    EXPECT_EQ(subscriber.waitForLast("test/site/status"), "online");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        return !messages.empty() && messages.back().payload == "offline";
    }));
}

}  // namespace
