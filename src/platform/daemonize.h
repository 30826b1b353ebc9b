// Detaching from the terminal: the program runs on in a new session, in its working folder.
#pragma once

// Forks; the parent exits with status 0 and the child returns, in a new session, with umask 027,
// the folder (created 0755 when missing) as its working directory, and descriptors 0 to 2 on
// /dev/null. Any failure ends the process with status 1.
void daemonize(const char* directory);
