#pragma once
// Running a helper program to its end and telling whether one is installed.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace vt::util {

// Runs a program to its end with no standard input; its trimmed standard
// output and error, joined by a line feed, or the failure sentence.
boost::asio::awaitable<Result<std::string>> run_command(std::string program, std::vector<std::string> arguments,
                                                        std::filesystem::path working_folder);

// True when `PROGRAM --version` starts and exits with status zero.
boost::asio::awaitable<bool> command_exists(std::string program);
boost::asio::awaitable<Result<void>> ensure_command_available(std::string program);

}  // namespace vt::util
