// Every interval, wait and time-out of the agent in one place. The defaults are the agent's own;
// tests hand in shorter ones (in-process by value, the agent's program through the variable
// PLOVIK_TIMINGS, which is meant for tests: "name=milliseconds,name=milliseconds").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

struct TTimings {
    using ms = std::chrono::milliseconds;

    // The window and the lifecycle.
    ms clock{36000};        // the clock timer's tick
    ms bye{1000};           // from "/bye" to the close
    ms prepareStart{100};   // from a preparation request to its start
    ms warning{10000};      // at most one balloon of the warning queue per interval
    ms balloon{30000};      // how long a balloon stays
    ms chatStart{40};       // from a chat request to its work
    ms chatCall{2000};      // each call to the client while a chat is opened

    // The cloud.
    ms cloudConnect{60000};     // the first sign-in after start-up, and the import's interval
    ms cloudConnected{180000};  // the check of a signed-in connection
    ms cloudRetry{20000};       // the next sign-in after a failed one
    // A sign-in request or a test request waits this long for its cloud work (each step within
    // the cloud client's time-outs, behind a piece of work under way).
    ms cloudAnswer{120000};
    ms cloudDelete{1800000};    // a delete's cloud step

    // The chat client.
    ms clientStart{1000};        // from a start request to the start
    ms clientStop{1000};         // from a stop request to the stop
    ms clientPoll{1000};         // a synchronous start or stop looks again after this
    ms stayAttached{10000};      // the check that the client is still attached
    ms queueRetry{5000};         // the cache queue runs again while saves wait in it
    ms guidDeleteSettle{2000};   // after a delete by GUID, before the client's restart
    ms guidDeleteRestart{6000};  // ... and the restart's delay
    ms rangeDeleteSettle{3000};  // the same for a delete of a range
    ms rangeDeleteRestart{8000};
    ms deleteRetry{1000};  // between the attempts of a delete
};

// Reads "name=milliseconds" pairs separated by commas over base; blanks around the parts are
// ignored. Returns an empty text, or what is wrong (an unknown name, a value that is not a
// non-negative number of milliseconds), in which case timings is left as it was.
std::string ParseTimings(std::string_view text, TTimings& timings);

// The names ParseTimings knows, in the order of the structure, separated by commas.
std::string TimingNames();
