// The fixed limits and settings of an HTTP/2 connection. Every limit bounds
// what one peer can make the server hold or do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "transport/http2/header_block.h"

namespace lantrel::http2 {

// Our SETTINGS, sent once at the start in this order.
inline constexpr uint32_t ourMaxFrameSize = 1048576;       // largest payload we accept
inline constexpr uint32_t ourMaxConcurrentStreams = 250;   // open client streams
inline constexpr uint32_t ourHeaderTableSize = 4096;       // HPACK decoder table
inline constexpr uint32_t ourInitialWindowSize = 1048576;  // per stream receive window

// The connection receive window: the protocol's 65,535 plus one
// WINDOW_UPDATE sent with our SETTINGS.
inline constexpr uint32_t protocolInitialWindow = 65535;
inline constexpr uint32_t connectionWindow = 1048576;
inline constexpr uint32_t connectionWindowUpdate = connectionWindow - protocolInitialWindow;

// windowUpdateThreshold: returned credit is gathered until this much (or
// all the peer may still send) is due, so tiny reads do not each cost a frame.
inline constexpr uint32_t windowUpdateThreshold = 4096;

// maxEncoderTableSize: our HPACK encoder table, whatever the peer allows.
inline constexpr uint32_t maxEncoderTableSize = 4096;
// maxHeaderFragment: header block octets per HEADERS or CONTINUATION we send.
inline constexpr size_t maxHeaderFragment = 16384;

// maxRunningHandlers: handlers running at once on one connection; further
// ready streams wait in a queue.
inline constexpr size_t maxRunningHandlers = 250;
// maxWaitingStreams: streams queued for a handler. Streams opened and reset
// by the client before their handler starts stay queued, so this bounds the
// rapid-reset attack.
inline constexpr size_t maxWaitingStreams = 4 * maxRunningHandlers;
// maxQueuedControlFrames: control frames (SETTINGS and PING acknowledgements,
// WINDOW_UPDATE, RST_STREAM) not yet written. A peer that provokes them
// without reading ours is cut off.
inline constexpr size_t maxQueuedControlFrames = 10000;
// maxIgnoredFrames: frames that change nothing (empty CONTINUATION, empty
// DATA without END_STREAM, PRIORITY, unknown types, frames for closed
// streams, PING acknowledgements we never asked for) may come at most this
// many in a row; one more ends the connection with ENHANCE_YOUR_CALM, so a
// peer cannot keep us busy for free. Any frame that advances a stream (opens
// it, carries body octets, ends or resets it) starts the run again. A
// browser's priority frames and its late WINDOW_UPDATEs for finished
// streams stay far below it.
inline constexpr uint32_t maxIgnoredFrames = 1000;

// Timeouts: the only time limits, at the start and the end of a connection.
struct Timeouts {
  std::chrono::milliseconds preface{10000};     // the client preface
  std::chrono::milliseconds firstFrame{2000};   // the first frame after it
  std::chrono::milliseconds goAwayClose{1000};  // from GOAWAY written to closing
};

// writeBatchLimit: frames gathered before a write is started even though
// more are ready; bounds the output buffer.
inline constexpr size_t writeBatchLimit = 65536;
// gatherMinPayload: DATA payloads from this size on go to the socket write
// where the handler keeps them instead of through the output buffer.
inline constexpr size_t gatherMinPayload = 2048;
// readChunk: the read-ahead size while frames are arriving.
inline constexpr size_t readChunk = 16384;

// The client connection preface (RFC 9113 section 3.4).
inline constexpr char clientPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t clientPrefaceLength = sizeof clientPreface - 1;

}  // namespace lantrel::http2
