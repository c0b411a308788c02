#pragma once
// The helper's program entry: start-up, then the file-drop child or the request server.
#include <string>
#include <vector>

namespace helper {

// Sets up the process-wide state and runs the mode the arguments choose; returns the exit status.
int helper_main(int argc, char** argv);

// The one-shot file-drop child, given the arguments after "--file-drop". Returns its exit status.
int run_file_drop_child(const std::vector<std::string>& args);

}  // namespace helper
