#pragma once
// The desktop mode of quorl-host-app on GTK and WebKitGTK.

namespace quorl_host_lib {

// Builds and runs the desktop application; returns the exit status once its event loop ends:
// 0 after the tray's quit, 101 when start-up failed. A second launch in the same session hands
// its arguments to the running instance and ends.
int run(int argc, char** argv);

}  // namespace quorl_host_lib
