#pragma once
// SIGINT and SIGTERM request the stop (wire/StopRequest.h): the handler
// notes the request and makes sure the polling thread itself is
// interrupted, so its wait returns and sees the request.

// Installs the handlers; the calling thread is the one whose waits end.
void installStopHandlers();

// The signals the host handles (SIGINT, SIGTERM, SIGUSR1, SIGHUP) are held
// back from the first line of main until their handlers exist: their
// default action would end the host. Threads started meanwhile keep them
// held back, so they reach the thread that lets them through.
void holdHandledSignals();
// Lets them through on the calling thread; those that came meanwhile are
// delivered now (one the run has no handler for acts as by default).
void releaseHandledSignals();
