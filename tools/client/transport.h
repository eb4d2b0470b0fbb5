// transport.h: how the client reaches the driver. One implementation talks to the real
// control device node, another to the user-space kernel used by the tests; the client
// library above them is the same.
#pragma once
#include <string>

namespace zsv {

// How every transport reports an open that finds no driver behind the control device:
// the error number the kernel gives then (ENXIO), and the reason.
inline constexpr int kDriverNotLoaded = 6;
inline constexpr const char *kDriverNotLoadedText = "the zsvdriver module is not loaded";

class Transport {
public:
	virtual ~Transport() = default;

	// Issues one command with its record at arg. The result is the driver's, as the
	// kernel hands it out: a value >= 0, or a negated error number.
	virtual long ioctl(unsigned int code, void *arg) = 0;

	// Which load of the module the transport reaches: the same text for as long as that
	// loaded instance lives, another one after an unload and load (or a boot); empty when
	// it cannot be told. The driver's records of changes live exactly that long.
	virtual std::string module_instance() const { return {}; }
};

} // namespace zsv
