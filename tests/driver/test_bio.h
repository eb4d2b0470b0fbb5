// test_bio.h: a bio owned by the test, as a producer builds it: over fresh pages, one per
// segment, holding the segment's bytes (or, for code that only reads its size, none). Its
// data can be read back after completion, and its one completion can be recorded.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <vector>

#include "driver/kapi.h"
#include "sim/sim.h"

class TestBio {
public:
	// One segment per byte vector, each at most a page.
	TestBio(block_device *bdev, unsigned op, kapi_sector_t sector,
		const std::vector<std::vector<unsigned char>> &segments)
	{
		bio_ = kapi_bio_alloc(bdev, static_cast<unsigned short>(segments.size()), op, KAPI_GFP_KERNEL, nullptr);
		kapi_bio_set_sector(bio_, sector);
		for (const std::vector<unsigned char> &bytes : segments) {
			page *pg = kapi_alloc_page(KAPI_GFP_KERNEL);
			std::memset(kapi_page_address(pg), 0, KAPI_PAGE_SIZE);
			std::memcpy(kapi_page_address(pg), bytes.data(), bytes.size());
			const auto len = static_cast<unsigned>(bytes.size());
			EXPECT_EQ(kapi_bio_add_page(bio_, pg, len, 0), len);
			pages_.push_back(pg);
			lens_.push_back(len);
		}
	}
	// data, a page to a segment.
	TestBio(block_device *bdev, unsigned op, kapi_sector_t sector, const std::vector<unsigned char> &data)
		: TestBio(bdev, op, sector, pages_of(data))
	{
	}
	// size bytes without pages, for code that reads only the bio's device, sector and size:
	// its making allocates no page, so a test may fail every page allocation around it.
	TestBio(block_device *bdev, unsigned op, kapi_sector_t sector, unsigned size)
		: bio_(kapi_bio_alloc(bdev, 1, op, KAPI_GFP_KERNEL, nullptr))
	{
		kapi_bio_set_sector(bio_, sector);
		kapi_bio_reset_iter(bio_, size);
	}
	~TestBio()
	{
		for (page *pg : pages_)
			kapi_free_page(pg);
		kapi_bio_put(bio_);
	}
	TestBio(const TestBio &) = delete;
	TestBio &operator=(const TestBio &) = delete;

	// The bytes of every segment, in order.
	std::vector<unsigned char> data() const
	{
		std::vector<unsigned char> out;
		for (std::size_t i = 0; i < pages_.size(); i++) {
			const auto *bytes = static_cast<const unsigned char *>(kapi_page_address(pages_[i]));
			out.insert(out.end(), bytes, bytes + lens_[i]);
		}
		return out;
	}
	bio *get() const { return bio_; }
	kapi_blk_status_t submit_and_wait() { return sim::submit_bio_wait(bio_); }
	// On a task of its own: a task's submit-loop state is not shared between threads.
	std::future<kapi_blk_status_t> submit_async() { return sim::submit_bio_async(bio_, sim::task_create("reader")); }
	// The bio ends into the test: its status, once it has ended.
	std::future<kapi_blk_status_t> record_completion()
	{
		kapi_bio_set_private(bio_, this);
		kapi_bio_set_end_io(bio_, [](bio *b) {
			static_cast<TestBio *>(kapi_bio_private(b))->done_.set_value(kapi_bio_status(b));
		});
		return done_.get_future();
	}

private:
	static std::vector<std::vector<unsigned char>> pages_of(const std::vector<unsigned char> &data)
	{
		std::vector<std::vector<unsigned char>> pages;
		for (std::size_t done = 0; done < data.size(); done += KAPI_PAGE_SIZE) {
			const auto end = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), done + KAPI_PAGE_SIZE));
			pages.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done), end);
		}
		return pages;
	}

	bio *bio_ = nullptr;
	std::vector<page *> pages_;
	std::vector<unsigned> lens_;
	std::promise<kapi_blk_status_t> done_;
};
