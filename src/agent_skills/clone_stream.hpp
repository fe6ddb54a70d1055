#pragma once
// libgit2 1.5 has no server time-out: a socket stream of our own gives every
// connection made while a receive time-out is set on the calling thread that
// time-out for each read, write and the connect, so a silent server ends the clone.
namespace quorvy::agent_skills::clone_stream {

// Registers the stream with libgit2 once per process.
void install();

// Sets the time-out for connections the calling thread opens while it lives.
class ReceiveTimeout {
public:
    explicit ReceiveTimeout(unsigned seconds);
    ~ReceiveTimeout();
    ReceiveTimeout(const ReceiveTimeout&) = delete;
    ReceiveTimeout& operator=(const ReceiveTimeout&) = delete;

private:
    unsigned previous_;
};

}  // namespace quorvy::agent_skills::clone_stream
