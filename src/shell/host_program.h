#pragma once

#include <string>

// The file name of the program that process `pid` runs, as it was started
// (its first argument, without the folder), read from Linux's /proc; ""
// when that cannot be read.
std::string program_of_process(int pid);
