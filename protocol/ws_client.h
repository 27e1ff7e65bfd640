// A WebSocket client for the relay link: dialling ws or wss within a time
// limit, text messages, a per-message read limit, closing with a status code
// or at once, the peer's close code, and writes from several threads
// serialised by the connection. Boost.Beast does the protocol on an I/O
// thread of the connection's own; the calls below block their caller.
//
// wss verifies the server's certificate against the system's trust store
// (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its host name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace lumvane::protocol {

class WsClient {
 public:
  explicit WsClient(size_t readLimit);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Dials url (ws://host[:port]/path or wss://...). abort() from another
  // thread ends a dial in progress.
  Status connect(const std::string& url, std::chrono::milliseconds limit);
  // The next message (text or binary); an error once the connection ends.
  Result<std::string> read();
  // One text message, queued in order behind the earlier ones. While the
  // backlog is small the call returns at once (a failure then shows up in
  // read); past 1 MiB it waits for the message to leave, and a wait longer
  // than limit aborts the connection, so a peer that stops reading costs
  // bounded memory.
  Status write(const std::string& text, std::chrono::milliseconds limit);
  // The closing handshake with this code, at most a couple of seconds.
  void close(uint16_t code);
  // Closes the socket at once, without a closing handshake.
  void abort();
  // The code of the peer's close frame, or 0.
  int closeCode() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The parts of a ws/wss address.
struct WsURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
};
Result<WsURL> parseWsURL(const std::string& url);

}  // namespace lumvane::protocol
