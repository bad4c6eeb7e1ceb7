#include "host/socketio/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <random>

#include "host/socketio/packet.hpp"
#include "util/logger.hpp"

namespace kesta::host::socketio {

using asio::awaitable;
using asio::use_awaitable;

std::string random_id(std::size_t length) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // The alphabet has 64 characters, so 0 to 63 reaches each of them and never the terminating
    // null.
    std::uniform_int_distribution<int> pick(0, 63);
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out += alphabet[pick(engine)];
    return out;
}

struct EngineServer::Session {
    Session(asio::any_io_executor ex, std::string id)
        : sid(std::move(id)), poll_signal(ex), ping_timer(ex) {}

    std::string sid;
    std::string address;     // of the client that opened it
    bool websocket = false;  // the active transport
    bool upgrading = false;  // a probe succeeded; waiting for the upgrade packet
    bool closed = false;
    // Unset while the session is on polling. Once it is set, WsHandler::on_close compares its peer
    // with it to tell a lost session from a failed probe.
    std::shared_ptr<WebSocketPeer> ws;     // active WebSocket
    std::shared_ptr<WebSocketPeer> probe;  // WebSocket being upgraded to
    std::deque<std::string> queue;         // packets for the next poll
    std::size_t queued_bytes = 0;          // in `queue`
    // True while a GET is held open in handle_polling. A second GET in that time closes the
    // session.
    bool poll_pending = false;
    bool pong_received = false;
    // True only between a ping and the end of its timeout, so that a stray pong cannot cut short
    // the interval wait, which uses the same timer.
    bool awaiting_pong = false;
    // Used as a wake-up signal rather than a clock: its expiry is set to the end of time and only
    // a cancel ends the wait.
    asio::steady_timer poll_signal;
    asio::steady_timer ping_timer;

    // Does nothing if no poll is waiting. The cancelled wait resumes through the executor and not
    // inside this call, so packets queued in the same turn still go out in that one answer.
    void wake_poll() { poll_signal.cancel(); }
};

namespace {

Response engine_error(int code, std::string message, int status = 400) {
    return Response::json({{"code", code}, {"message", std::move(message)}}, status);
}

Response polling_answer(std::string body) {
    return Response::text(std::move(body), "text/plain; charset=UTF-8");
}

}  // namespace

// Receives the events of one WebSocket. It may outlive the server, so it holds the alive token
// weakly and checks it before using the server pointer. A handler made for a probe stays in use
// after the upgrade, when session->websocket sends its messages down the normal path.
struct EngineServer::WsHandler : WebSocketHandler {
    WsHandler(EngineServer* server, std::weak_ptr<bool> alive, std::shared_ptr<Session> session,
              std::shared_ptr<WebSocketPeer> peer, bool probe)
        : server(server),
          alive(std::move(alive)),
          session(std::move(session)),
          peer(std::move(peer)),
          probe(probe) {}

    EngineServer* server;
    std::weak_ptr<bool> alive;
    std::shared_ptr<Session> session;
    std::shared_ptr<WebSocketPeer> peer;
    bool probe;

    void on_message(std::string text) override {
        if (alive.expired() || session->closed) {
            peer->close();
            return;
        }
        auto packet = parse_engine_packet(text);
        // A malformed packet ends the whole session, even when it comes from a probe. A
        // well-formed but unexpected packet during the probe closes only the probing socket, and
        // polling goes on.
        if (!packet) {
            util::warning("Socket.IO 数据包格式错误, 关闭会话", session->sid);
            server->close_session(session, "parse error");
            return;
        }
        if (probe && !session->websocket) {
            // The upgrade takes two steps: "2probe" is answered with "3probe", then "5" makes this
            // socket the active transport. Until the second step the session stays on polling and
            // send_packet keeps queueing.
            if (packet->type == EngineType::ping && packet->data == "probe") {
                peer->send("3probe");
                session->upgrading = true;
                // Flush a pending poll so the client can pause polling.
                if (session->poll_pending) {
                    // "6" is a noop packet; it gives the held GET something to return.
                    session->queue.push_back("6");
                    session->wake_poll();
                }
                return;
            }
            if (packet->type == EngineType::upgrade && session->upgrading) {
                session->websocket = true;
                session->upgrading = false;
                session->ws = peer;
                session->probe.reset();
                // Packets still waiting for a poll move to the WebSocket in their old order, ahead
                // of anything sent later. The noops were meant only to end a poll and are dropped.
                for (auto& queued : session->queue)
                    if (queued != "6") peer->send(std::move(queued));
                session->queue.clear();
                session->queued_bytes = 0;
                // The queue has just been emptied, so a poll that is still held gets a fresh noop
                // to end it.
                if (session->poll_pending) {
                    session->queue.push_back("6");
                    session->wake_poll();
                }
                return;
            }
            util::warning("Socket.IO 升级过程中收到意外数据包", session->sid);
            peer->close();
            return;
        }
        auto refused = server->handle_packet(session, static_cast<char>(packet->type),
                                             std::move(packet->data));
        if (!refused.empty()) util::warning("Socket.IO 消息被拒绝:", session->sid, refused);
    }

    void on_close() override {
        if (alive.expired()) return;
        // Losing the active socket ends the session. Losing a probe only clears the upgrade state,
        // so the client stays on polling and may try again.
        if (session->ws == peer) {
            server->close_session(session, "transport close");
        } else if (session->probe == peer) {
            session->probe.reset();
            session->upgrading = false;
        }
    }
};

EngineServer::EngineServer(asio::any_io_executor executor, EngineOptions options,
                           Callbacks callbacks)
    : executor_(std::move(executor)),
      options_(options),
      callbacks_(std::move(callbacks)),
      alive_(std::make_shared<bool>(true)) {}

EngineServer::~EngineServer() {
    // The token goes first, so that handlers and heartbeats resuming later find it expired and
    // leave the server alone. on_close is not called for sessions that end this way.
    alive_.reset();
    for (auto& [sid, s] : sessions_) {
        s->closed = true;
        s->ping_timer.cancel();
        s->wake_poll();
        if (s->ws) s->ws->close();
        if (s->probe) s->probe->close();
    }
}

std::size_t EngineServer::session_count() const {
    return sessions_.size();
}

std::string EngineServer::handshake_text(const Session& session) const {
    // The open packet is the digit 0 followed by this JSON. A session already on a WebSocket is
    // offered no upgrades.
    util::Json open = {
        {"sid", session.sid},
        {"upgrades", session.websocket ? util::Json::array() : util::Json::array({"websocket"})},
        {"pingInterval", options_.ping_interval.count()},
        {"pingTimeout", options_.ping_timeout.count()},
        {"maxPayload", options_.max_payload},
    };
    return "0" + util::dump_json(open, -1, false);
}

std::string EngineServer::session_refusal(const std::string& address) const {
    if (sessions_.size() >= options_.max_sessions) return "Too many sessions";
    std::size_t from_address = 0;
    for (const auto& [sid, session] : sessions_)
        from_address += session->address == address;
    if (from_address >= options_.max_sessions_per_address)
        return "Too many sessions from this address";
    return {};
}

std::shared_ptr<EngineServer::Session> EngineServer::create_session(bool websocket,
                                                                    const std::string& address) {
    if (const std::string why = session_refusal(address); !why.empty()) {
        util::warning("Socket.IO 会话已达上限, 拒绝:", address, why);
        return nullptr;
    }
    auto session = std::make_shared<Session>(executor_, random_id());
    session->websocket = websocket;
    session->address = address;
    sessions_[session->sid] = session;
    asio::co_spawn(executor_, heartbeat(session), asio::detached);
    return session;
}

awaitable<void> EngineServer::heartbeat(std::shared_ptr<Session> session) {
    std::weak_ptr<bool> alive = alive_;
    boost::system::error_code ec;
    while (!session->closed) {
        // With an interval of 10 s and a timeout of 5 s, a silent client is closed 15 s after the
        // session began or after its last pong.
        session->ping_timer.expires_after(options_.ping_interval);
        co_await session->ping_timer.async_wait(asio::redirect_error(use_awaitable, ec));
        // The server or the session may have ended during the wait, so both are checked before any
        // member is used.
        if (alive.expired() || session->closed) co_return;
        session->pong_received = false;
        session->awaiting_pong = true;
        send_packet(*session, "2");
        session->ping_timer.expires_after(options_.ping_timeout);
        co_await session->ping_timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (alive.expired() || session->closed) co_return;
        session->awaiting_pong = false;
        // The pong cancels the wait, so the next ping follows it by one interval.
        if (!session->pong_received) {
            close_session(session, "ping timeout");
            co_return;
        }
    }
}

void EngineServer::send_packet(Session& session, std::string packet) {
    if (session.closed) return;
    if (session.websocket && session.ws) {
        session.ws->send(std::move(packet));
        return;
    }
    // Counts the whole packet, type digit included. Noop and close packets that are pushed
    // straight into the queue are not counted.
    session.queued_bytes += packet.size();
    session.queue.push_back(std::move(packet));
    session.wake_poll();
}

bool EngineServer::send(const std::string& sid, std::string message) {
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return false;
    auto session = it->second;
    if (session->closed) return false;
    // With a limit of 1000 and 990 bytes queued, a message of 10 bytes passes and one of 11 closes
    // the session. Only polling is limited here; for a WebSocket, handle_upgrade passes the limit
    // on in its decision.
    if (!session->websocket && session->queued_bytes + message.size() > options_.max_queued) {
        util::warning("Socket.IO 客户端未取走数据, 待发送超过", options_.max_queued, "字节, 已断开",
                      sid);
        session->queue.clear();
        session->queued_bytes = 0;
        // Later, on the loop: the caller may be walking the list of clients.
        asio::post(executor_, [this, alive = std::weak_ptr<bool>(alive_), session] {
            if (!alive.expired()) close_session(session, "send queue full");
        });
        return false;
    }
    send_packet(*session, "4" + message);
    return true;
}

void EngineServer::close(const std::string& sid, const std::string& reason) {
    auto it = sessions_.find(sid);
    if (it != sessions_.end()) close_session(it->second, reason);
}

void EngineServer::close_all(const std::string& reason) {
    // close_session erases from sessions_, which would invalidate an iteration over the map
    // itself.
    auto copy = sessions_;
    for (auto& [sid, s] : copy)
        close_session(s, reason);
}

// The session is taken by value, since callers may pass an entry of the map that is erased below.
// The reason goes to on_close, which runs once per session because a closed one returns at once.
void EngineServer::close_session(std::shared_ptr<Session> session, const std::string& reason) {
    if (session->closed) return;
    if (!session->websocket) {
        // Only a poll that is already waiting can deliver this close packet: the sid leaves the
        // table below, and a later poll is answered with "Session ID unknown".
        session->queue.push_back("1");
        session->wake_poll();
    }
    // Set before the sockets are closed, so an on_close arriving from them finds the session
    // closed and does nothing more.
    session->closed = true;
    session->ping_timer.cancel();
    if (session->ws) session->ws->close();
    if (session->probe) session->probe->close();
    // Erased before the callback, so within on_close the session no longer counts and a send to
    // its sid returns false.
    sessions_.erase(session->sid);
    if (callbacks_.on_close) callbacks_.on_close(session->sid, reason);
}

// Returns an empty string for an accepted packet and the reason for a refused one; in the second
// case the session is already closed. An upgrade packet counts as unexpected here, as the probe
// branch of WsHandler handles the valid one.
std::string EngineServer::handle_packet(const std::shared_ptr<Session>& session, char type,
                                        std::string data) {
    switch (static_cast<EngineType>(type)) {
        case EngineType::close:
            close_session(session, "transport close");
            break;
        case EngineType::ping:
            send_packet(*session, "3" + data);
            break;
        case EngineType::pong:
            // Cancelling the timer ends the timeout wait in heartbeat early. The flag is set
            // first, so that heartbeat can tell a pong from an expired timeout.
            if (session->awaiting_pong) {
                session->pong_received = true;
                session->ping_timer.cancel();
            }
            break;
        case EngineType::message:
            if (callbacks_.on_message) {
                std::string refused = callbacks_.on_message(session->sid, std::move(data));
                if (!refused.empty()) {
                    close_session(session, "parse error");
                    return refused;
                }
            }
            break;
        case EngineType::noop:
            break;
        default:
            util::warning("Socket.IO 收到意外数据包类型", session->sid);
            close_session(session, "parse error");
            return "unexpected packet type";
    }
    return {};
}

awaitable<Response> EngineServer::handle_polling(const Request& request) {
    if (request.query_value("EIO") != "4")
        co_return engine_error(5, "Unsupported protocol version");
    if (request.query_value("transport") != "polling")
        co_return engine_error(0, "Transport unknown");
    std::string sid = request.query_value("sid");

    if (sid.empty()) {
        if (request.method != "GET") co_return engine_error(2, "Bad handshake method");
        auto session = create_session(false, request.remote_address);
        if (!session) co_return engine_error(4, session_refusal(request.remote_address), 503);
        std::string text = handshake_text(*session);
        if (callbacks_.on_open) callbacks_.on_open(session->sid);
        co_return polling_answer(std::move(text));
    }

    auto it = sessions_.find(sid);
    if (it == sessions_.end()) co_return engine_error(1, "Session ID unknown");
    auto session = it->second;
    if (session->websocket) co_return engine_error(3, "Bad request");

    if (request.method == "GET") {
        if (session->poll_pending) {
            close_session(session, "transport error");
            co_return engine_error(3, "Bad request");
        }
        // During an upgrade the client holds its packets until this poll ends.
        if (session->upgrading && session->queue.empty()) session->queue.push_back("6");
        if (session->queue.empty() && !session->closed) {
            session->poll_pending = true;
            session->poll_signal.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await session->poll_signal.async_wait(asio::redirect_error(use_awaitable, ec));
            session->poll_pending = false;
        }
        std::vector<std::string> packets(session->queue.begin(), session->queue.end());
        session->queue.clear();
        session->queued_bytes = 0;
        co_return polling_answer(encode_engine_payload(packets));
    }
    if (request.method == "POST") {
        if (request.body.size() > options_.max_payload) {
            close_session(session, "transport error");
            co_return engine_error(3, "Payload too large", 413);
        }
        auto packets = parse_engine_payload(request.body);
        if (!packets) {
            util::warning("Socket.IO 轮询数据格式错误, 关闭会话", sid);
            close_session(session, "parse error");
            co_return engine_error(3, "Bad request");
        }
        for (auto& p : *packets) {
            if (session->closed) break;
            if (p.type == EngineType::upgrade) {
                close_session(session, "parse error");
                co_return engine_error(3, "Bad request");
            }
            std::string refused =
                handle_packet(session, static_cast<char>(p.type), std::move(p.data));
            if (!refused.empty()) {
                util::warning("Socket.IO 消息被拒绝:", sid, refused);
                co_return engine_error(3, "Bad request: " + refused);
            }
        }
        co_return Response::text("ok", "text/html");
    }
    co_return engine_error(2, "Bad handshake method");
}

WebSocketDecision EngineServer::handle_upgrade(const Request& request) {
    WebSocketDecision decision;
    decision.max_message = options_.max_payload;
    decision.max_queued = options_.max_queued;
    if (request.query_value("EIO") != "4") {
        decision.refusal = engine_error(5, "Unsupported protocol version");
        return decision;
    }
    if (request.query_value("transport") != "websocket") {
        decision.refusal = engine_error(0, "Transport unknown");
        return decision;
    }
    std::string sid = request.query_value("sid");
    std::weak_ptr<bool> alive = alive_;
    if (sid.empty()) {
        if (const std::string why = session_refusal(request.remote_address); !why.empty()) {
            util::warning("Socket.IO 会话已达上限, 拒绝:", request.remote_address, why);
            decision.refusal = engine_error(4, why, 503);
            return decision;
        }
        decision.open = [this, alive,
                         address = request.remote_address](std::shared_ptr<WebSocketPeer> peer) {
            std::shared_ptr<WebSocketHandler> none;
            if (alive.expired()) return none;
            auto session = create_session(true, address);
            if (!session) {
                peer->close();
                return none;
            }
            session->ws = peer;
            peer->send(handshake_text(*session));
            auto handler = attach_websocket(session, peer, false);
            if (callbacks_.on_open) callbacks_.on_open(session->sid);
            return handler;
        };
        return decision;
    }
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) {
        decision.refusal = engine_error(1, "Session ID unknown");
        return decision;
    }
    if (it->second->websocket || it->second->probe) {
        decision.refusal = engine_error(3, "Bad request");
        return decision;
    }
    auto session = it->second;
    decision.open = [this, alive, session](std::shared_ptr<WebSocketPeer> peer) {
        std::shared_ptr<WebSocketHandler> none;
        if (alive.expired() || session->closed || session->websocket || session->probe) return none;
        session->probe = peer;
        return attach_websocket(session, peer, true);
    };
    return decision;
}

std::shared_ptr<WebSocketHandler> EngineServer::attach_websocket(
    std::shared_ptr<Session> session, std::shared_ptr<WebSocketPeer> peer, bool probe) {
    return std::make_shared<WsHandler>(this, alive_, std::move(session), std::move(peer), probe);
}

}  // namespace kesta::host::socketio
