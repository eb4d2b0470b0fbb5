// snapshot_client.h: the client side of the snapshot tests. A fixture boots a fresh kernel
// with the module loaded and a client process holding the control device; the session
// commands go out as raw ioctls from that process, the IO thread is lent from it with its
// own backing file and buffer, and the snapshot device is read from it, as a real client
// does.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/locks.h"
#include "driver/session.h"
#include "driver/zsvdriver.h"
#include "sim/sim.h"

namespace snaptest {

constexpr unsigned kBlock = 4096;
constexpr unsigned kSectorsPerBlock = kBlock / 512;
constexpr unsigned kLentBuffer = 64 * 1024;

// The bytes block blk of a device held before any test write: a pattern that differs per
// block and per byte, so a block read from the wrong place never matches.
inline std::vector<unsigned char> original_block(unsigned long long disk_blk)
{
	std::vector<unsigned char> bytes(kBlock);
	for (unsigned i = 0; i < kBlock; i++)
		bytes[i] = static_cast<unsigned char>((disk_blk * 131 + i * 7 + 1) & 0xff);
	return bytes;
}

inline std::vector<unsigned char> filled(unsigned char value, std::size_t len = kBlock)
{
	return std::vector<unsigned char>(len, value);
}

// One IO thread lent from the client's process, in RunIOThread until its session ends.
struct LentThread {
	sim::Task *task = nullptr; // the lent task, a thread of the client's process
	sim::NewFile backing;
	std::vector<unsigned char> buffer;
	long result = -100;
	std::unique_ptr<sim::TaskThread> thread;
};

class SnapshotFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		EXPECT_EQ(sim::reset(), "");
		ASSERT_EQ(sim::load_module(), 0);
		client_ = sim::task_create("zesvane");
		sim::TaskScope scope(client_);
		control_ = sim::open_control();
		ASSERT_NE(control_, nullptr);
	}

	void TearDown() override
	{
		// Unload stops whatever still runs, which lets every lent thread return.
		command(ZSV_Unload, nullptr);
		for (auto &lent : lent_)
			lent->thread->join();
		{
			sim::TaskScope scope(client_);
			sim::close(control_);
		}
		for (gendisk *disk : disks_)
			sim::disk_destroy(disk);
		EXPECT_EQ(sim::unload_module(), 0);
		EXPECT_EQ(sim::reset(), "");
	}

	// A bio-based memory disk of sectors sectors, partitions as given, every block holding
	// original_block of its disk block number.
	gendisk *make_disk(const std::string &name, unsigned major, kapi_sector_t sectors,
			   std::vector<sim::PartitionLayout> partitions = {},
			   sim::DiskKind kind = sim::DiskKind::bio_based, unsigned first_minor = 0)
	{
		sim::DiskLayout layout;
		layout.name = name;
		layout.major = major;
		layout.first_minor = first_minor;
		layout.sectors = sectors;
		layout.kind = kind;
		layout.partitions = std::move(partitions);
		gendisk *disk = sim::disk_create(layout);
		for (unsigned long long blk = 0; blk < sectors / kSectorsPerBlock; blk++)
			sim::disk_raw_write(disk, blk * kBlock, original_block(blk).data(), kBlock);
		disks_.push_back(disk);
		return disk;
	}

	long command(unsigned cmd, void *arg)
	{
		sim::TaskScope scope(client_);
		return sim::ioctl(control_, cmd, reinterpret_cast<unsigned long>(arg));
	}

	static snap_shot_request request_for(block_device *bdev, int mode, const std::string &backing_name)
	{
		snap_shot_request request = {};
		request.major = static_cast<int>(KAPI_MAJOR(bdev->bd_dev));
		request.minor = static_cast<int>(KAPI_MINOR(bdev->bd_dev));
		request.mode = mode;
		std::snprintf(request.device_name, sizeof request.device_name, "disk");
		std::snprintf(request.device_path, sizeof request.device_path, "/dev/disk");
		std::snprintf(request.backing_file, sizeof request.backing_file, "%s", backing_name.c_str());
		return request;
	}

	// Start a session on a mounted device; the session id, or the failed command's result.
	int start(block_device *bdev, int mode = USER_SPACE_FILE, const std::string &backing_name = "/var/snap")
	{
		snap_shot_request request = request_for(bdev, mode, backing_name);
		const long r = command(ZSV_StartZV2, &request);
		return r == 0 ? request.id : static_cast<int>(r);
	}

	long stop(int id)
	{
		snap_shot_request request = {};
		request.id = id;
		return command(ZSV_StopZV, &request);
	}

	long session_command(unsigned cmd, int id)
	{
		snap_shot_request request = {};
		request.id = id;
		return command(cmd, &request);
	}

	// Lend a thread of the client's process to session id, with a new backing file (and
	// that file's descriptor, unless fd names another).
	LentThread &lend_thread(int id, sim::FileShape shape = sim::FileShape::read_write, bool fallocate = true,
				int fd_override = -1)
	{
		auto lent = std::make_unique<LentThread>();
		lent->backing = sim::create_file(shape, fallocate, client_);
		lent->buffer.resize(kLentBuffer);
		LentThread *raw = lent.get();
		sim::Task *io_task = sim::task_create("zesvane-io", client_, true);
		raw->task = io_task;
		const int fd = fd_override >= 0 ? fd_override : raw->backing.fd;
		raw->thread = std::make_unique<sim::TaskThread>(io_task, [this, raw, id, fd] {
			q9_thread_info ti = {};
			ti.id = 7;
			ti.session_id = id;
			ti.file_fd = fd;
			ti.buffer_size = static_cast<int>(raw->buffer.size());
			ti.user_addr = reinterpret_cast<unsigned long>(raw->buffer.data());
			raw->result = sim::ioctl(control_, ZSV_RunIOThread, reinterpret_cast<unsigned long>(&ti));
		});
		lent_.push_back(std::move(lent));
		return *lent_.back();
	}

	// Mount the device with fs_block, start the first session on it and lend it a thread
	// that has attached: its id and, when asked for, the thread. A failed start or attach
	// fails the test.
	void start_first_served(block_device *bdev, unsigned fs_block, int *id, LentThread **lent = nullptr,
				sim::FileShape shape = sim::FileShape::read_write)
	{
		sim::mount(bdev, fs_block);
		*id = start(bdev);
		ASSERT_EQ(*id, 1);
		LentThread &thread = lend_thread(*id, shape);
		if (lent)
			*lent = &thread;
		ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, *id), 0);
	}

	// Read bytes.size() bytes at sector of the snapshot device id, from the client's process.
	kapi_blk_status_t read_snapshot_into(int id, kapi_sector_t sector, std::vector<unsigned char> &bytes)
	{
		sim::TaskScope scope(client_);
		file *f = nullptr;
		const long err = kapi_bdev_open_by_dev(KAPI_MKDEV(ZSV_CLONE_MAJOR, id), &f);
		EXPECT_EQ(err, 0) << "open of zsv" << id;
		if (err)
			return KAPI_BLK_STS_IOERR;
		const kapi_blk_status_t status = sim::bdev_read(kapi_file_bdev(f), sector, bytes.data(), bytes.size());
		kapi_bdev_fput(f);
		return status;
	}

	std::vector<unsigned char> read_snapshot(int id, kapi_sector_t sector, std::size_t len)
	{
		std::vector<unsigned char> bytes(len);
		EXPECT_EQ(read_snapshot_into(id, sector, bytes), KAPI_BLK_STS_OK);
		return bytes;
	}

	static kapi_blk_status_t write_origin(block_device *bdev, kapi_sector_t sector,
					      const std::vector<unsigned char> &bytes)
	{
		return sim::bdev_write(bdev, sector, bytes.data(), bytes.size());
	}

	// The listed session with this id (the test only reads it while the session runs).
	static cow_session *session(int id)
	{
		sem_guard guard(&session_list_lock);
		return get_cow_session_by_id(id);
	}

	std::string session_error(int id)
	{
		get_string request = {};
		request.id = id;
		command(ZSV_GetSessionError, &request);
		return request.string;
	}

	static bool logged_error(const std::string &text) { return sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: " + text); }
	static bool logged_info(const std::string &text) { return sim::log_has(KAPI_LOG_INFO, "zsv: INFO: " + text); }

	sim::Task *client_ = nullptr;
	sim::ControlFile *control_ = nullptr;
	std::vector<gendisk *> disks_;
	std::vector<std::unique_ptr<LentThread>> lent_;
};

} // namespace snaptest
