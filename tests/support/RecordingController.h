#pragma once
// A controller that remembers every call as its call line, so a test can
// compare a whole sequence of calls at once.

#include "wire/QueuedController.h"

#include <string>
#include <vector>

class RecordingController : public QueuedController {
public:
    std::vector<std::string> calls;

    // The calls recorded since the last take, which are then forgotten.
    std::vector<std::string> take()
    {
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }

protected:
    void onCall(SMDVDevice&, const std::string& line) override { calls.push_back(line); }
};
