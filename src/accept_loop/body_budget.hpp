#pragma once
// What the connections of one listener may hold of request bodies at once.
// A request reserves its body's room once its head has passed the listener's
// checks and before any body byte is kept; a request that finds no room is
// refused at its head.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace quorvy::accept_loop {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t bytes) : left_(std::make_shared<std::atomic<std::size_t>>(bytes)) {}

    // A request's reserved room, given back when it goes.
    class Share {
    public:
        Share(Share&& o) noexcept : left_(std::move(o.left_)), bytes_(std::exchange(o.bytes_, 0)) {}
        Share& operator=(Share&& o) noexcept {
            if (this != &o) {
                give_back();
                left_ = std::move(o.left_);
                bytes_ = std::exchange(o.bytes_, 0);
            }
            return *this;
        }
        ~Share() { give_back(); }

    private:
        friend class BodyBudget;
        Share(std::shared_ptr<std::atomic<std::size_t>> left, std::size_t bytes) : left_(std::move(left)), bytes_(bytes) {}
        void give_back() {
            if (left_ && bytes_) left_->fetch_add(bytes_);
            bytes_ = 0;
        }
        std::shared_ptr<std::atomic<std::size_t>> left_;
        std::size_t bytes_ = 0;
    };

    // None when the listener's connections already hold too much.
    std::optional<Share> reserve(std::size_t bytes) {
        std::size_t left = left_->load();
        do {
            if (left < bytes) return std::nullopt;
        } while (!left_->compare_exchange_weak(left, left - bytes));
        return Share(left_, bytes);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> left_;
};

}  // namespace quorvy::accept_loop
