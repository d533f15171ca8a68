// Every fixed text of the system: error messages, close reasons and the like, spelled exactly
// as the system prints or sends them. Each subsystem keeps its texts in its own section.
#pragma once

namespace qzv::msg {

// --- foundation (helpers, threads, timers, locks) ---

// --- JSON ---

// --- transport (sockets, TCP client, TLS, proxies) ---

// --- frame codec and connection ---

// --- component and event framework, queues ---

// --- client (options, URL, handshake, lifecycle) ---

// --- STOMP ---

// --- console ---

}  // namespace qzv::msg
