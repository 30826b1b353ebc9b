// Whether this computer can suspend or hibernate: the power tools the agent would run.
#pragma once

// True when the shell finds /usr/sbin/pm-suspend (`which` exits with 0).
bool is_suspend_available();
// True when the shell finds /usr/sbin/pm-hibernate.
bool is_hibernate_available();
