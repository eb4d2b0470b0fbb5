// zsvctl_main.cpp: the zsvctl program: its command line run against the real control
// device node.
#include <iostream>

#include "tools/client/device_transport.h"
#include "tools/zsvctl/zsvctl_cli.h"

int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	return zsv::run_zsvctl(args, [] { return zsv::open_control_node(); }, std::cout, std::cerr);
}
