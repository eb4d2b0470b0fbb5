// module_test.cpp: insmod and rmmod as the sim runs them: load registers the control
// device, an open control handle holds the module, and a clean unload leaves no object.
#include <gtest/gtest.h>

#include "sim/sim.h"

namespace {

class Module : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }
};

TEST_F(Module, AnOpenControlHandleHoldsTheModule)
{
	EXPECT_EQ(sim::open_control(), nullptr) << "no control device before load";
	ASSERT_EQ(sim::load_module(), 0);
	EXPECT_EQ(sim::load_module(), -17) << "EEXIST";
	sim::ControlFile *control = sim::open_control();
	ASSERT_NE(control, nullptr);
	EXPECT_EQ(sim::unload_module(), -KAPI_EBUSY);
	sim::close(control);
	EXPECT_EQ(sim::unload_module(), 0);
	EXPECT_EQ(sim::unload_module(), -2) << "ENOENT";
	EXPECT_EQ(sim::open_control(), nullptr) << "the control device is gone after unload";
	EXPECT_EQ(sim::live_objects().total(), 0u);
	EXPECT_EQ(sim::reset(), "");
}

TEST_F(Module, LoadFailsCleanlyAtEveryAllocation)
{
	ASSERT_EQ(sim::load_module(), 0);
	ASSERT_EQ(sim::unload_module(), 0);
	unsigned long sites = sim::allocation_count();
	for (unsigned long nth = 1; nth <= sites; ++nth) {
		SCOPED_TRACE(nth);
		sim::reset();
		sim::fail_nth_allocation(nth);
		if (sim::load_module() == 0) {
			ASSERT_EQ(sim::unload_module(), 0);
		}
		EXPECT_EQ(sim::live_objects().total(), 0u);
		EXPECT_EQ(sim::open_control(), nullptr);
	}
}

} // namespace
