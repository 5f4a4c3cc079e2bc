// Reads the connections a window made from `strace -f -e trace=connect -o FILE` output and
// picks out those that leave the machine. The application promises to talk only to itself, to
// local sockets and to the loopback (LM Studio on 127.0.0.1 or [::1]); every process of the
// window is traced, so a web process fetching a font from the Internet or a resolver asking an
// outside DNS server shows up here as a connect() with an outside address.

// Families that never leave the machine: local sockets (D-Bus, X11, WebKit's own IPC), the
// kernel's netlink, and AF_UNSPEC, which dissolves a datagram socket's peer rather than setting
// one.
const LOCAL_FAMILIES = new Set(["AF_UNIX", "AF_LOCAL", "AF_NETLINK", "AF_UNSPEC"]);

const IPV4_LOOPBACK = /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

// Whether `address` (as strace prints it) is on the loopback of its family.
export function isLoopback(family, address) {
  if (family === "AF_INET") return IPV4_LOOPBACK.test(address);
  if (family === "AF_INET6") {
    if (address === "::1") return true;
    // An IPv4 address carried by an IPv6 socket.
    const mapped = /^::ffff:(.+)$/i.exec(address);
    return mapped !== null && IPV4_LOOPBACK.test(mapped[1]);
  }
  return false;
}

// A connect() call's start: "PID connect(FD, ADDRESS, LEN" followed by ") = result" or, when
// another process's call came in between, by " <unfinished ...>". The address is printed when
// the call starts, so the start alone says where it went; the "<... connect resumed>" line that
// finishes an interrupted call carries only the result and is not needed.
const CALL = /^(?:(\d+)\s+)?connect\((\d+),\s*(.*)$/;

// [{ pid, family, address, line }] for every connect() in the trace. `family` is null when
// strace could not read the address (it prints the pointer instead); `address` is the IP
// address for AF_INET and AF_INET6, else null.
export function parseConnects(trace) {
  const calls = [];
  for (const line of trace.split("\n")) {
    const call = CALL.exec(line);
    if (!call) continue;
    const rest = call[3];
    const family = /^\{sa_family=(AF_[A-Z0-9_]+)/.exec(rest)?.[1] ?? null;
    let address = null;
    if (family === "AF_INET") address = /sin_addr=inet_addr\("([^"]*)"\)/.exec(rest)?.[1] ?? null;
    if (family === "AF_INET6") address = /inet_pton\(AF_INET6,\s*"([^"]*)"/.exec(rest)?.[1] ?? null;
    calls.push({ pid: call[1] ? Number(call[1]) : null, family, address, line });
  }
  return calls;
}

// The lines of the trace whose connect() may have left the machine: an outside IP address, a
// family other than local sockets and netlink (AF_PACKET, say), or an address strace could not
// read (it cannot be shown to be local, so it counts against the window).
export function outsideConnections(trace) {
  return parseConnects(trace)
    .filter(({ family, address }) => {
      if (family === null) return true;
      if (LOCAL_FAMILIES.has(family)) return false;
      if (family === "AF_INET" || family === "AF_INET6") return address === null || !isLoopback(family, address);
      return true;
    })
    .map(({ line }) => line);
}
