#pragma once

namespace vt {

// The whole start-up; returns the process exit status when the loop ends.
int run(int argc, char** argv);

}  // namespace vt
