#pragma once
// The port on which the program listens and to which it sends, as its users and its peers know
// it. Written out here, not taken from the program's code, so that the tests and benchmarks
// that meet the program from outside fail when its port changes.
constexpr int ProgramPort = 6711;
