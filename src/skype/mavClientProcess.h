// The chat client's process, found by its pid file and by the folder it serves.
#pragma once

#include <string>

// True when a process of the current user runs the client program for that application-data
// folder according to <appdata>/Skype/skype-sim.pid.
bool SkypeClientRunsFor(const std::string& appDataFolder);

// SIGKILLs the client of that application-data folder: the process named in its pid file and
// every other process of the current user running the client program for the same folder (its
// --data argument, else its APPDATA environment). Clients of other folders are never touched.
// Nonzero when a kill succeeded.
int KillSkypeClient(const std::string& appDataFolder);
