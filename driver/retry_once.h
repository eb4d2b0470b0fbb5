// retry_once.h: an allocation that cannot sleep, tried a second time before it counts as
// failed.
#pragma once

// alloc() once more when it returned null: between the two another CPU may have freed
// memory, or a pool been refilled. A second null is final; the caller handles it.
template <typename Alloc> auto retry_once(Alloc alloc)
{
	auto *p = alloc();
	return p ? p : alloc();
}
