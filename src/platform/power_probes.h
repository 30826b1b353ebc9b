// Whether this computer can suspend or hibernate: the power tools the agent would run.
#pragma once

// True when /usr/sbin/pm-suspend is an executable file.
bool is_suspend_available();
// True when /usr/sbin/pm-hibernate is an executable file.
bool is_hibernate_available();
