/*
 * Turns a resource string into an open session, with the parsed address choosing the transport.
 */
#include "instruments/visa/resource_manager.hpp"

#include <string>

#include "instruments/visa/resource_string.hpp"
#include "instruments/visa/socket_session.hpp"
#include "instruments/visa/visa_error.hpp"
#include "instruments/visa/vxi11_session.hpp"

namespace kesta::instruments::visa {

std::shared_ptr<Session> ResourceManager::open_resource(std::string_view resource,
                                                        std::chrono::milliseconds timeout) {
    // Tested before parsing, so a closed manager reports closed even for an invalid string.
    if (closed_) throw VisaError(VisaErrorCode::closed, "resource manager is closed");
    const auto address = parse_resource_string(resource);
    if (!address) {
        throw VisaError(VisaErrorCode::invalid_resource,
                        "invalid resource string: " + std::string(resource));
    }
    if (address->kind == ResourceAddress::Kind::socket) {
        return SocketSession::open(std::string(resource), *address, timeout);
    }
    // Every kind but socket ends up here, so a new kind needs its own branch above. Only this
    // transport uses the portmapper port.
    return Vxi11Session::open(std::string(resource), *address, options_.portmapper_port, timeout);
}

}  // namespace kesta::instruments::visa
