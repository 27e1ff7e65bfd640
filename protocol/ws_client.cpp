/*
 * Runs one WebSocket connection, plain or TLS, on an I/O thread that Impl owns. The calls post
 * handlers to that thread, which alone uses the streams, the read buffer and the write queue, so
 * none of these needs a lock; connect, read and close then block on a future, and write does so
 * past a bound. connect creates one stream and takes it through name lookup, TCP, TLS if asked and
 * the upgrade, under one deadline. After abort or close the aborted flag stays set, so a later
 * connect fails.
 */
#include "protocol/ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <thread>

namespace lumvane::protocol {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr size_t kMaxQueued = 1u << 20;

Result<WsURL> parseWsURL(const std::string& url) {
  WsURL u;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return errorf("unsupported address " + url + ": it must begin with ws:// or wss://");
  }
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  u.target = end == std::string::npos ? "/" : rest.substr(end);
  if (size_t hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // An IPv6 literal has colons of its own, so the closing bracket is found before any port:
  // [::1]:8443 gives ::1 and 8443.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return errorf("bad address " + url);
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return errorf("bad address " + url);
      u.port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return errorf("bad address " + url + ": no host");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.port.find_first_not_of("0123456789") != std::string::npos) return errorf("bad address " + url + ": bad port");
  return u;
}

struct WsClient::Impl {
  net::io_context ioc;
  // Keeps run() from returning while nothing is pending, so handlers posted after an idle spell
  // still run.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  ssl::context sslCtx{ssl::context::tls_client};
  tcp::resolver resolver{ioc};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  beast::flat_buffer buf;
  size_t readLimit;
  std::atomic<int> closeCode{0};
  std::atomic<bool> aborted{false};
  std::thread io;

  struct Pending {
    std::string text;
    std::promise<beast::error_code> done;
  };
  std::deque<std::shared_ptr<Pending>> writes;  // I/O thread only
  // Counts each message from the call to write until its send ends, so also those posted but not
  // yet in writes.
  std::atomic<size_t> queuedBytes{0};
  bool writing = false;

  explicit Impl(size_t limit) : readLimit(limit) {
    sslCtx.set_default_verify_paths();
    sslCtx.set_verify_mode(ssl::verify_peer);
    io = std::thread([this] { ioc.run(); });
  }

  // True once a dial has created its stream, even before the handshake succeeds. lowest and withWs
  // dereference a stream, so code that may run before a dial asks here first.
  bool open() const { return plain || tls; }
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }
  template <class F>
  void withWs(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }

  // Sends the front message, so writes must not be empty. Beast allows one outstanding async_write
  // per stream: the handler starts the next, and writing tells write to leave the queue to it. The
  // handler's p keeps the text alive, as the buffer does not own it.
  void startWrite() {
    writing = true;
    auto p = writes.front();
    withWs([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(p->text), [this, p](beast::error_code ec, size_t) {
        queuedBytes -= p->text.size();
        p->done.set_value(ec);
        writes.pop_front();
        // Messages behind a failed one get its error at once, which wakes any writer waiting on
        // them.
        if (ec) {
          for (auto& w : writes) {
            queuedBytes -= w->text.size();
            w->done.set_value(ec);
          }
          writes.clear();
        }
        if (writes.empty()) {
          writing = false;
        } else {
          startWrite();
        }
      });
    });
  }
};

WsClient::WsClient(size_t readLimit) : impl_(std::make_unique<Impl>(readLimit)) {}

// stop ends run() even with handlers pending; the join must come before Impl's members are
// destroyed, as the thread uses them.
WsClient::~WsClient() {
  abort();
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->io.join();
}

namespace {

struct Dial {
  std::promise<beast::error_code> done;
  std::atomic<bool> finished{false};
  net::steady_timer timer;
  explicit Dial(net::io_context& ioc) : timer(ioc) {}
  void finish(beast::error_code ec) {
    // Deadline and handshake can both arrive here; the first wins, as setting the promise twice
    // would throw.
    if (finished.exchange(true)) return;
    timer.cancel();
    done.set_value(ec);
  }
};

}  // namespace

Status WsClient::connect(const std::string& url, std::chrono::milliseconds limit) {
  auto u = parseWsURL(url);
  if (!u) return std::move(u).takeError();
  Impl* m = impl_.get();
  auto d = std::make_shared<Dial>(m->ioc);
  auto fut = d->done.get_future();
  WsURL addr = *u;
  net::post(m->ioc, [m, d, addr, limit] {
    if (m->aborted) return d->finish(net::error::operation_aborted);
    if (addr.tls) {
      m->tls = std::make_unique<TlsWs>(m->ioc, m->sslCtx);
    } else {
      m->plain = std::make_unique<PlainWs>(m->ioc);
    }
    d->timer.expires_after(limit);
    // Closing the socket makes the pending step fail, but its handler runs after this one on the
    // same thread, so the caller gets the timeout.
    d->timer.async_wait([m, d](beast::error_code ec) {
      if (ec) return;
      m->resolver.cancel();
      beast::error_code ignore;
      m->lowest().socket().close(ignore);
      d->finish(beast::error::timeout);
    });
    m->lowest().expires_after(limit);
    auto wsHandshake = [m, d, addr] {
      std::string hostHeader = addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
      if (addr.port != (addr.tls ? "443" : "80")) hostHeader += ":" + addr.port;
      m->withWs([&](auto& ws) {
        ws.read_message_max(m->readLimit);
        ws.async_handshake(hostHeader, addr.target, [m, d](beast::error_code ec) {
          // Lifts the dial's limit; left on, it would also end a connection that is merely idle
          // later.
          if (!ec && m->open()) m->lowest().expires_never();
          d->finish(ec);
        });
      });
    };
    m->resolver.async_resolve(addr.host, addr.port, [m, d, addr, wsHandshake](beast::error_code ec,
                                                                              tcp::resolver::results_type res) {
      // A step can succeed just as the deadline passes: ec is then clear but finished is set, and
      // the chain must stop.
      if (ec || d->finished) return d->finish(ec ? ec : net::error::operation_aborted);
      m->lowest().async_connect(res, [m, d, addr, wsHandshake](beast::error_code ec, tcp::endpoint) {
        if (ec || d->finished) return d->finish(ec ? ec : net::error::operation_aborted);
        if (!addr.tls) return wsHandshake();
        SSL* s = m->tls->next_layer().native_handle();
        beast::error_code addrEc;
        // Only tells an address from a name. A name goes out as SNI and must match the
        // certificate's names; an address is matched against its IP entries, since SNI carries
        // names alone.
        net::ip::make_address(addr.host, addrEc);
        bool ok;
        if (addrEc) {
          ok = SSL_set_tlsext_host_name(s, addr.host.c_str()) == 1 && SSL_set1_host(s, addr.host.c_str()) == 1;
        } else {
          ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), addr.host.c_str()) == 1;
        }
        if (!ok) return d->finish(net::error::invalid_argument);
        m->tls->next_layer().async_handshake(ssl::stream_base::client, [d, wsHandshake](beast::error_code ec) {
          if (ec || d->finished) return d->finish(ec ? ec : net::error::operation_aborted);
          wsHandshake();
        });
      });
    });
  });
  beast::error_code ec = fut.get();
  if (ec) return errorf(ec == beast::error::timeout ? "dial timed out" : ec.message());
  return {};
}

// One caller at a time: buf is shared, and Beast allows one outstanding async_read.
Result<std::string> WsClient::read() {
  Impl* m = impl_.get();
  auto p = std::make_shared<std::promise<std::pair<beast::error_code, std::string>>>();
  auto fut = p->get_future();
  net::post(m->ioc, [m, p] {
    if (!m->open()) return p->set_value({net::error::not_connected, {}});
    m->withWs([&](auto& ws) {
      ws.async_read(m->buf, [m, p, &ws](beast::error_code ec, size_t) {
        std::string s;
        if (!ec) {
          s = beast::buffers_to_string(m->buf.data());
        } else if (ec == websocket::error::closed) {
          m->closeCode = ws.reason().code;
        }
        m->buf.consume(m->buf.size());
        p->set_value({ec, std::move(s)});
      });
    });
  });
  auto [ec, s] = fut.get();
  if (ec) {
    if (ec == websocket::error::closed) return errorf("websocket: close " + std::to_string(m->closeCode.load()));
    return errorf(ec.message());
  }
  return s;
}

Status WsClient::write(const std::string& text, std::chrono::milliseconds limit) {
  Impl* m = impl_.get();
  auto p = std::make_shared<Impl::Pending>();
  p->text = text;
  auto fut = p->done.get_future();
  // Includes this message: a backlog of 1,048,000 bytes plus 1,000 makes 1,049,000, past the
  // 1,048,576 bound, so this writer waits.
  size_t queued = m->queuedBytes.fetch_add(text.size()) + text.size();
  net::post(m->ioc, [m, p] {
    if (!m->open()) {
      m->queuedBytes -= p->text.size();
      return p->done.set_value(net::error::not_connected);
    }
    m->writes.push_back(p);
    if (!m->writing) m->startWrite();
  });
  // Small backlogs are left to the I/O thread; past the bound the writer
  // waits for its own message, so a peer that stops reading holds at most
  // the bound plus one message per waiting writer.
  if (queued <= kMaxQueued) return {};
  if (fut.wait_for(limit) != std::future_status::ready) {
    abort();
    return errorf("write timed out");
  }
  beast::error_code ec = fut.get();
  if (ec) return errorf(ec.message());
  return {};
}

void WsClient::close(uint16_t code) {
  Impl* m = impl_.get();
  auto p = std::make_shared<std::promise<void>>();
  auto fut = p->get_future();
  net::post(m->ioc, [m, p, code] {
    if (!m->open()) return p->set_value();
    m->withWs([&](auto& ws) { ws.async_close(websocket::close_reason(code), [p](beast::error_code) { p->set_value(); }); });
  });
  fut.wait_for(std::chrono::seconds(2));
  abort();
}

void WsClient::abort() {
  Impl* m = impl_.get();
  // Set before the post, so a dial whose handler has not yet run gives up before creating a
  // stream; the handler below ends one already under way.
  m->aborted = true;
  net::post(m->ioc, [m] {
    m->resolver.cancel();
    if (!m->open()) return;
    beast::error_code ignore;
    m->lowest().socket().close(ignore);
  });
}

int WsClient::closeCode() const { return impl_->closeCode.load(); }

}  // namespace lumvane::protocol
