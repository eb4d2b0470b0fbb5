// sim_transport.cpp: commands through the sim's control device entry points.
#include "tools/client_sim/sim_transport.h"

#include "sim/sim.h"

namespace zsv {
namespace {

// Carries client commands into the simulated driver. Opening yields a control file that the
// transport owns from then on, passes along with each command and closes once, on destruction,
// which is why it can't be copied.
class SimTransport final : public Transport {
public:
	explicit SimTransport(sim::ControlFile *file) : file_(file) {}
	~SimTransport() override { sim::close(file_); }
	SimTransport(const SimTransport &) = delete;
	SimTransport &operator=(const SimTransport &) = delete;

	long ioctl(unsigned int code, void *arg) override
	{
		// The result goes back as it is, with no errno step as on a real node.
		return sim::ioctl(file_, code, reinterpret_cast<unsigned long>(arg));
	}

	std::string module_instance() const override { return "sim-load-" + std::to_string(sim::module_load_number()); }

private:
	sim::ControlFile *file_;
};

} // namespace

Result<std::unique_ptr<Transport>> open_sim_control()
{
	sim::ControlFile *file = sim::open_control();
	if (!file)
		return ClientError{"open the sim's control device", kDriverNotLoaded, kDriverNotLoadedText};
	return std::unique_ptr<Transport>(std::make_unique<SimTransport>(file));
}

} // namespace zsv
