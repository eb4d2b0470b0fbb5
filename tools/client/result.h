// result.h: the outcome of a client operation as a value: the typed reply, or the error
// that says which operation failed and why. Nothing throws on a driver's refusal.
#pragma once
#include <optional>
#include <utility>
#include <variant>

#include "tools/client/client_error.h"

namespace zsv {

template <class T> class [[nodiscard]] Result {
public:
	Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
	Result(ClientError error) : state_(std::in_place_index<1>, std::move(error)) {}

	bool ok() const { return state_.index() == 0; }
	const T &value() const & { return std::get<0>(state_); }
	T &value() & { return std::get<0>(state_); }
	T &&value() && { return std::get<0>(std::move(state_)); }
	const ClientError &error() const { return std::get<1>(state_); }

private:
	std::variant<T, ClientError> state_;
};

template <> class [[nodiscard]] Result<void> {
public:
	Result() = default;
	Result(ClientError error) : error_(std::move(error)) {}

	bool ok() const { return !error_; }
	const ClientError &error() const { return *error_; }

private:
	std::optional<ClientError> error_;
};

} // namespace zsv
