#pragma once
// How many TCP masters the simulator serves at once and how long one may
// stay connected without sending a whole request.

struct ConnectionLimits {
    int maxConnections = 16;       // a master beyond these is disconnected at once
    int idleTimeoutMs = 300000;    // 0 = never
};
