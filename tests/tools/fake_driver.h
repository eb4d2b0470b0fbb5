// fake_driver.h: a Transport whose answers a test sets per command, for checking what the
// client packs into each record and how it reads each reply, including replies the real
// driver gives only in rare states (a session in error, a refused start). Commands the
// test did not set are answered as the driver answers an unknown code: -1.
#pragma once
#include <functional>
#include <map>
#include <vector>

#include "tools/client/commands.h"
#include "tools/client/transport.h"

namespace zsv::testing {

class FakeDriver final : public Transport {
public:
	using Handler = std::function<long(void *arg)>;

	// Answers command with handler, which reads and fills the record at arg.
	void on(const Command &command, Handler handler) { handlers_[command.code] = std::move(handler); }

	// Answers command with a record of type Record that fill completes, and result.
	template <class Record> void reply(const Command &command, std::function<void(Record &)> fill, long result = 0)
	{
		on(command, [fill = std::move(fill), result](void *arg) {
			fill(*static_cast<Record *>(arg));
			return result;
		});
	}

	long ioctl(unsigned int code, void *arg) override
	{
		codes.push_back(code);
		auto handler = handlers_.find(code);
		return handler == handlers_.end() ? -1 : handler->second(arg);
	}

	std::vector<unsigned int> codes; // every code issued, in order

private:
	std::map<unsigned int, Handler> handlers_;
};

} // namespace zsv::testing
