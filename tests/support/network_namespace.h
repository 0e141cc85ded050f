// How a peer on another host looks to a socket-table lookup, on one machine: a connection
// over a non-loopback address of this machine, looked at from a thread in a network
// namespace of its own, where no socket of this machine is on the table.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>

#include <string>
#include <thread>

namespace halvoren::testing {

// The first IPv4 address of this machine that is not on loopback; empty when there is none.
inline std::string first_non_loopback_ipv4() {
    std::string address;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return address;
    for (const ifaddrs* a = list; a != nullptr && address.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) address = text;
    }
    ::freeifaddrs(list);
    return address;
}

// Runs `look` on a thread in a new network namespace; false (and `look` not run) when the
// system refuses one.
template <typename Look>
bool in_own_network_namespace(Look&& look) {
    bool unshared = false;
    std::thread([&] {
        unshared = ::unshare(CLONE_NEWNET) == 0;
        if (unshared) look();
    }).join();
    return unshared;
}

}  // namespace halvoren::testing
