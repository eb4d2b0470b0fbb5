// built_session.h: a session built by the driver's own construction (new_cow_session, from
// a start request for a mounted sim device) and listed as a start lists it, for the tests
// that drive a part of a session (its IO thread, the registry) without starting it. Its
// companions are the driver's, so put_cow_session releases it as it releases any other.
#pragma once
#include <gtest/gtest.h>

#include "driver/locks.h"
#include "driver/module_state.h"
#include "driver/session.h"
#include "sim/sim.h"

namespace built_session {

// A session on bdev, whose file system the caller mounted, as a start request with mode
// builds it; not yet listed. Null (a failed expectation) when the driver refuses it.
inline cow_session *build(block_device *bdev, int mode = USER_SPACE_FILE)
{
	snap_shot_request request = {};
	const kapi_dev_t dev = kapi_bdev_dev(bdev);
	request.major = static_cast<int>(MAJOR(dev));
	request.minor = static_cast<int>(MINOR(dev));
	request.mode = mode;
	std::snprintf(request.device_name, sizeof request.device_name, "dev%d_%d", request.major, request.minor);
	std::snprintf(request.device_path, sizeof request.device_path, "/");
	std::snprintf(request.backing_file, sizeof request.backing_file, "/backing");
	sem_guard work(&workLock);
	cow_session *cs = new_cow_session(&request);
	EXPECT_NE(cs, nullptr) << "the driver refused the session";
	return cs;
}

// Listed at the tail of the session list, as a start lists it.
inline void list(cow_session *cs)
{
	sem_guard list(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
}

// Taken off the list (if it is on it) and released.
inline void drop(cow_session *cs)
{
	{
		sem_guard list(&session_list_lock);
		list_del_init(&cs->list);
	}
	put_cow_session(cs);
}

} // namespace built_session
