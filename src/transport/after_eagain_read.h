// AfterEagainBuffer: a buffer for a stream socket's async_read_some that
// the caller has just tried to fill and found empty (the read failed with
// EAGAIN), so the reactor does not try the socket again before it waits.
//
// Asio's epoll reactor (1.22) tries every read on the socket at once before
// it queues the read to wait for readiness. After a read of our own that
// failed with EAGAIN that try is a second system call that can only fail
// too, unless bytes arrived in between; and bytes (or a FIN, or a reset)
// that arrive after the failed read raise a new edge on the descriptor,
// which is registered edge-triggered, so the queued read still sees them.
//
// The operation skips its first attempt, which must be the reactor's try
// at the start: true while the reactor still tries reads on this socket
// (it stops only after a read returned 0 bytes, the end of the stream or
// a failure, after which a TLS connection does not read again) and no
// other read is queued on it (a TLS connection has one reader at a time).
#pragma once

#include <asio/buffer.hpp>
#include <asio/socket_base.hpp>
#include <asio/detail/reactive_socket_recv_op.hpp>
#include <asio/version.hpp>

// What follows copies a detail of Asio 1.22 and relies on its reactor's
// order (one try when a read starts, then one on each edge); another
// version must be checked against it before this builds.
static_assert(ASIO_VERSION / 100 == 1022, "AfterEagainBuffer mirrors Asio 1.22's receive operation");

namespace lantrel {

struct AfterEagainBuffer : asio::mutable_buffer {
  AfterEagainBuffer(void* data, std::size_t size) : asio::mutable_buffer(data, size) {}
};

}  // namespace lantrel

namespace asio::detail {

// The reactor's receive operation for an AfterEagainBuffer: Asio's own
// (asio/detail/reactive_socket_recv_op.hpp, single-buffer case) with its
// first attempt skipped.
template <>
class reactive_socket_recv_op_base<lantrel::AfterEagainBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const asio::error_code& success_ec, socket_type socket, socket_ops::state_type state,
                               const lantrel::AfterEagainBuffer& buffers, socket_base::message_flags flags,
                               func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    if (!o->tried_) {
      // The reactor's try at the start: the caller's own read just failed.
      o->tried_ = true;
      return not_done;
    }
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), o->buffers_.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_))
      return not_done;
    // Asio's own rule: 0 bytes is the end of the stream or a failure.
    return stream && o->bytes_transferred_ == 0 ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  lantrel::AfterEagainBuffer buffers_;
  socket_base::message_flags flags_;
  bool tried_ = false;
};

}  // namespace asio::detail
